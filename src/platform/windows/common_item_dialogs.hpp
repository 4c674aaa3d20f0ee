#pragma once
// The system's open, save and folder dialogs (IFileOpenDialog, IFileSaveDialog). Each dialog
// runs in a single-threaded COM apartment on the calling thread and has no owner window.
#include <string>
#include <vector>

#include <windows.h>
#include <shobjidl.h>

#include "platform/file_dialogs.hpp"

namespace hm {

// One entry of the dialog's file-type list: the filter's name as given, and "*." with its
// extension.
struct DialogFileType {
  std::wstring name;
  std::wstring pattern;
  bool operator==(const DialogFileType&) const = default;
};

std::vector<DialogFileType> dialog_file_types(const FileDialogRequest& request);

// The options a dialog of `kind` adds to its defaults: file-system paths only; an open dialog
// wants an existing file, a save dialog asks before it names an existing one, a folder dialog
// picks folders.
FILEOPENDIALOGOPTIONS dialog_options(FileDialogKind kind);

// Sets up a created dialog for `request`: options, file types, and for a save dialog the
// proposed name and the extension added to a name typed without one.
HRESULT configure_file_dialog(IFileDialog& dialog, const FileDialogRequest& request);

class CommonItemDialogs final : public FileDialogs {
 public:
  std::expected<FileDialogAnswer, std::string> show(const FileDialogRequest& request) override;
};

}  // namespace hm
