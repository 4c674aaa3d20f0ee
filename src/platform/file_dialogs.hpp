#pragma once
// The desktop's open, save and folder dialogs. A dialog waits for the user, so it is shown off
// the GUI thread; the caller learns the chosen path, or that the user cancelled.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace hm {

// One file type a dialog offers: a name and the extension (without the dot) of its files; an
// empty extension offers every file.
struct FileTypeFilter {
  std::string name;
  std::string extension;
  bool operator==(const FileTypeFilter&) const = default;
};

enum class FileDialogKind { Open, Save, Folder };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  std::vector<FileTypeFilter> filters;  // none for a folder
  std::string default_name;             // the file name a save dialog proposes
  bool operator==(const FileDialogRequest&) const = default;
};

// The chosen path (bytes as the system gives them), or none when the user cancelled.
using FileDialogAnswer = std::optional<std::string>;

// Safe to use from several threads at once.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;

  // Shows the dialog and waits until the user closes it: never call it on the GUI thread. A
  // save dialog asks before it names an existing file. The error is a display text, for a
  // dialog that could not be shown at all.
  virtual std::expected<FileDialogAnswer, std::string> show(const FileDialogRequest& request) = 0;
};

}  // namespace hm
