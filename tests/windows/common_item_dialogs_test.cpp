/*
 * Tests how a FileDialogRequest becomes the settings of the system file dialog.
 * `dialog_file_types` and `dialog_options` are checked as plain mappings from the request's
 * filters and kind. `configure_file_dialog` is then applied to real dialog objects made by the
 * RealDialog fixture, which opens a single-threaded COM apartment for each test. The dialog's own
 * getters confirm the options, proposed name and selected file type, and no dialog is ever shown.
 */
#include "platform/windows/common_item_dialogs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hm {
namespace {

// Each filter's extension becomes a "*.ext" pattern, and an empty extension matches every file
// with "*.*". A folder request has no types, and several filters keep their order, with their
// UTF-8 text converted to wide characters.
TEST(CommonItemDialogs, FileTypesComeFromTheRequestsFilters) {
  struct Case {
    const char* what;
    FileDialogRequest request;
    std::vector<DialogFileType> types;
  };
  const std::vector<Case> cases = {
      {"export", {FileDialogKind::Save, {{"blocklist", "json"}}, "blocklist-20261215.json"}, {{L"blocklist", L"*.json"}}},
      {"import", {FileDialogKind::Open, {{"blocklist", "json"}}, {}}, {{L"blocklist", L"*.json"}}},
      {"a program", {FileDialogKind::Open, {{"exe", "exe"}}, {}}, {{L"exe", L"*.exe"}}},
      {"every file", {FileDialogKind::Open, {{"All files", ""}}, {}}, {{L"All files", L"*.*"}}},
      {"a folder", {FileDialogKind::Folder, {}, {}}, {}},
      {"several, in order, non-ASCII kept",
       {FileDialogKind::Open, {{"Z\xC3\xBCge", "z\xC3\xBC"}, {"text", "txt"}}, {}},
       {{L"Z\xFCge", L"*.z\xFC"}, {L"text", L"*.txt"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(dialog_file_types(c.request), c.types) << c.what;
}

TEST(CommonItemDialogs, OptionsByKind) {
  // Every kind shares these two flags and adds one flag of its own.
  const FILEOPENDIALOGOPTIONS common = FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  EXPECT_EQ(dialog_options(FileDialogKind::Open), common | FOS_FILEMUSTEXIST);
  EXPECT_EQ(dialog_options(FileDialogKind::Save), common | FOS_OVERWRITEPROMPT);
  EXPECT_EQ(dialog_options(FileDialogKind::Folder), common | FOS_PICKFOLDERS);
}

// Creates the system's dialog in this thread's apartment, as `show` does, without showing it.
class RealDialog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  // The dialog is released before CoUninitialize, since a COM object must not outlive the
  // apartment it was made in.
  void TearDown() override {
    if (dialog_ != nullptr) dialog_->Release();
    CoUninitialize();
  }
  IFileDialog* create(const CLSID& kind) {
    // Storing into dialog_ lets TearDown release the object; on failure the pointer stays null and
    // nullptr is returned.
    HRESULT status = CoCreateInstance(kind, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                                      reinterpret_cast<void**>(&dialog_));
    return SUCCEEDED(status) ? dialog_ : nullptr;
  }
  FILEOPENDIALOGOPTIONS options() {
    FILEOPENDIALOGOPTIONS out = 0;
    dialog_->GetOptions(&out);
    return out;
  }
  std::wstring file_name() {
    wchar_t* name = nullptr;
    // GetFileName hands back a string from the COM task allocator, which the caller copies and
    // then frees with CoTaskMemFree. No name gives an empty string.
    if (FAILED(dialog_->GetFileName(&name)) || name == nullptr) return {};
    std::wstring out(name);
    CoTaskMemFree(name);
    return out;
  }

  IFileDialog* dialog_ = nullptr;
};

TEST_F(RealDialog, SaveDialogProposesTheNameAndAsksBeforeOverwriting) {
  IFileDialog* dialog = create(CLSID_FileSaveDialog);
  ASSERT_NE(dialog, nullptr);
  FileDialogRequest request{FileDialogKind::Save, {{"blocklist", "json"}}, "blocklist-20261215.json"};
  ASSERT_EQ(configure_file_dialog(*dialog, request), S_OK);
  // The dialog may carry default flags of its own, so only the bits the kind asks for are
  // compared.
  EXPECT_EQ(options() & dialog_options(FileDialogKind::Save), dialog_options(FileDialogKind::Save));
  EXPECT_EQ(file_name(), L"blocklist-20261215.json");
  UINT type = 0;
  EXPECT_TRUE(SUCCEEDED(dialog->GetFileTypeIndex(&type)));
  // The file type index counts from 1, so 1 is the request's first and only filter.
  EXPECT_EQ(type, 1u);
}

TEST_F(RealDialog, OpenAndFolderDialogsTakeTheirOptions) {
  struct Case {
    const char* what;
    FileDialogRequest request;
  };
  const std::vector<Case> cases = {
      {"open a program", {FileDialogKind::Open, {{"exe", "exe"}}, {}}},
      {"pick a folder", {FileDialogKind::Folder, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Releases the previous case's dialog before creating the next, since `create` overwrites
    // dialog_ and TearDown releases only the last one.
    if (dialog_ != nullptr) dialog_->Release();
    dialog_ = nullptr;
    // Both cases use the open dialog, because picking a folder is an option of it rather than a
    // separate class.
    IFileDialog* dialog = create(CLSID_FileOpenDialog);
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(configure_file_dialog(*dialog, c.request), S_OK);
    FILEOPENDIALOGOPTIONS wanted = dialog_options(c.request.kind);
    EXPECT_EQ(options() & wanted, wanted);
    // Requests without a proposed name leave the dialog's name empty.
    EXPECT_EQ(file_name(), L"");
  }
}

}  // namespace
}  // namespace hm
