#pragma once
// A file dialog shown on a worker thread of its own, so frames go on while the user chooses;
// the frame picks the answer up in a later frame. What the answer is for travels with it.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "platform/file_dialogs.hpp"

namespace hm {

enum class FileDialogPurpose {
  ExportBlocklist,
  ImportBlocklist,
  BlockExe,     // a BlockAll rule for a program ("Blocked" tab)
  BlockFolder,  // a BlockAll rule for a folder
  WatchExe,     // a Watch entry for a program ("Watch & Alerts" tab)
  WatchFolder,  // a Watch entry for a folder
};

using FileDialogOutcome = std::expected<FileDialogAnswer, std::string>;

class FileDialogTask {
 public:
  // Shows the dialog on a new detached thread and returns at once.
  FileDialogTask(FileDialogPurpose purpose, std::shared_ptr<FileDialogs> dialogs, FileDialogRequest request);

  FileDialogPurpose purpose() const { return purpose_; }

  // What the dialog ended with, once it has closed; none while it is still open.
  std::optional<FileDialogOutcome> try_take_outcome() { return outcome_.try_recv(); }

 private:
  FileDialogPurpose purpose_;
  Receiver<FileDialogOutcome> outcome_;
};

}  // namespace hm
