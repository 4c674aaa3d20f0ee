#pragma once
// The desktop's file dialogs through "zenity --file-selection", started by argument vector
// (no shell), so no path or file name can change what runs.
#include <memory>
#include <string>
#include <vector>

#include "platform/file_dialogs.hpp"
#include "platform/process_launcher.hpp"

namespace hm {

class ZenityFileDialogs final : public FileDialogs {
 public:
  explicit ZenityFileDialogs(std::shared_ptr<ProcessLauncher> launcher);
  std::expected<FileDialogAnswer, std::string> show(const FileDialogRequest& request) override;

 private:
  std::shared_ptr<ProcessLauncher> launcher_;
};

// The arguments zenity is given for a request.
std::vector<std::string> zenity_arguments(const FileDialogRequest& request);

}  // namespace hm
