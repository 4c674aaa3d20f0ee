/*
 * Shows the system's file dialogs through COM on the calling thread. show enters a single-threaded
 * apartment and creates a save dialog, or an open dialog for opening and for folders. It
 * configures that dialog through configure_file_dialog, shows it and reads the chosen path as
 * UTF-8. A cancel yields an empty answer rather than an error. Each failing step becomes a message
 * naming the step and its HRESULT, and ComPtr and ComApartment undo what they took when show
 * returns.
 */
#include "platform/windows/common_item_dialogs.hpp"

#include <cctype>
#include <charconv>

#include "platform/windows/shell_text.hpp"

namespace hm {

namespace {

// Releases a COM interface when it goes.
template <class Interface>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  Interface* operator->() const { return pointer_; }
  Interface* get() const { return pointer_; }
  // Hands out the slot for an out-parameter; here it is only used on empty pointers, so nothing
  // held is overwritten.
  Interface** put() { return &pointer_; }
  void** put_void() { return reinterpret_cast<void**>(&pointer_); }

 private:
  Interface* pointer_ = nullptr;
};

class ComApartment {
 public:
  ComApartment() : status_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    // Any success, including an apartment this thread had already entered, must be balanced. A
    // failure such as a thread in another apartment mode takes nothing to undo.
    if (SUCCEEDED(status_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  HRESULT status() const { return status_; }

 private:
  HRESULT status_;
};

// Formats the status as eight uppercase hex digits: a status of 0x2a gives "(0x0000002A)". Eight
// characters hold every digit of a 32-bit value.
std::string failure(std::string_view step, HRESULT status) {
  char hex[8];
  auto end = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned long>(status), 16).ptr;
  std::string digits(hex, end);
  for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "file dialog: " + std::string(step) + " failed (0x" + std::string(8 - digits.size(), '0') + digits + ")";
}

// The path string is allocated by COM and freed once it has been converted.
std::expected<FileDialogAnswer, std::string> chosen_path(IFileDialog& dialog) {
  ComPtr<IShellItem> item;
  HRESULT status = dialog.GetResult(item.put());
  if (FAILED(status)) return std::unexpected(failure("reading the choice", status));
  wchar_t* path = nullptr;
  status = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(status)) return std::unexpected(failure("reading the chosen path", status));
  std::string utf8 = from_wide(path);
  CoTaskMemFree(path);
  return FileDialogAnswer{std::move(utf8)};
}

}  // namespace

std::vector<DialogFileType> dialog_file_types(const FileDialogRequest& request) {
  std::vector<DialogFileType> types;
  types.reserve(request.filters.size());
  for (const FileTypeFilter& filter : request.filters)
    types.push_back({to_wide(filter.name), filter.extension.empty() ? L"*.*" : L"*." + to_wide(filter.extension)});
  return types;
}

FILEOPENDIALOGOPTIONS dialog_options(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::Open: return FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST;
    case FileDialogKind::Save: return FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_OVERWRITEPROMPT;
    case FileDialogKind::Folder: return FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_PICKFOLDERS;
  }
  // Reached only by a value outside the three kinds.
  return FOS_FORCEFILESYSTEM;
}

HRESULT configure_file_dialog(IFileDialog& dialog, const FileDialogRequest& request) {
  FILEOPENDIALOGOPTIONS options = 0;
  HRESULT status = dialog.GetOptions(&options);
  if (FAILED(status)) return status;
  // The kind's options are added to the dialog's defaults, not put in their place.
  status = dialog.SetOptions(options | dialog_options(request.kind));
  if (FAILED(status)) return status;
  // A folder picker takes no file types, default name or extension.
  if (request.kind == FileDialogKind::Folder) return S_OK;

  std::vector<DialogFileType> types = dialog_file_types(request);
  if (!types.empty()) {
    std::vector<COMDLG_FILTERSPEC> specs;
    specs.reserve(types.size());
    for (const DialogFileType& type : types) specs.push_back({type.name.c_str(), type.pattern.c_str()});
    status = dialog.SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    if (FAILED(status)) return status;
  }
  if (request.kind != FileDialogKind::Save) return S_OK;
  if (!request.filters.empty()) {
    // The first filter's extension is the one added to a typed name: with "txt" first, "notes" is
    // saved as notes.txt.
    status = dialog.SetDefaultExtension(to_wide(request.filters.front().extension).c_str());
    if (FAILED(status)) return status;
  }
  if (!request.default_name.empty()) status = dialog.SetFileName(to_wide(request.default_name).c_str());
  // Without a default name, this is the status of the last successful step.
  return status;
}

std::expected<FileDialogAnswer, std::string> CommonItemDialogs::show(const FileDialogRequest& request) {
  // Declared before the dialog, so the dialog is released before the apartment is left.
  ComApartment apartment;
  if (FAILED(apartment.status())) return std::unexpected(failure("starting COM", apartment.status()));

  ComPtr<IFileDialog> dialog;
  // A folder is picked with the open dialog, which dialog_options switches to folders.
  const CLSID& kind = request.kind == FileDialogKind::Save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog;
  HRESULT status = CoCreateInstance(kind, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog, dialog.put_void());
  if (FAILED(status)) return std::unexpected(failure("creating the dialog", status));
  status = configure_file_dialog(*dialog.get(), request);
  if (FAILED(status)) return std::unexpected(failure("setting up the dialog", status));

  status = dialog->Show(nullptr);
  // A cancel is an empty answer, kept apart from a failure.
  if (status == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return FileDialogAnswer{};
  if (FAILED(status)) return std::unexpected(failure("showing the dialog", status));
  return chosen_path(*dialog.get());
}

}  // namespace hm
