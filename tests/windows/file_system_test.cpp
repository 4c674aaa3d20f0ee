#include "platform/windows/file_system.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/path_text.hpp"
#include "../support/temp_dir.hpp"
#include "../support/under_wine.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void make_file(const fs::path& path) { std::ofstream(path) << "x"; }

// A junction ("mount point" reparse point) at the empty folder `at`, leading to `target`. The
// layout is the documented mount-point reparse buffer: tag, data length, reserved, then the
// offsets and lengths (in bytes) of the NT and the printed target inside the path buffer.
bool make_junction(const fs::path& at, const fs::path& target) {
  if (!CreateDirectoryW(at.c_str(), nullptr)) return false;
  const std::wstring nt_name = L"\\??\\" + fs::absolute(target).wstring();
  const std::wstring print_name = fs::absolute(target).wstring();
  const auto nt_bytes = static_cast<WORD>(nt_name.size() * sizeof(wchar_t));
  const auto print_bytes = static_cast<WORD>(print_name.size() * sizeof(wchar_t));
  const WORD path_bytes = nt_bytes + sizeof(wchar_t) + print_bytes + sizeof(wchar_t);
  const WORD data_bytes = 4 * sizeof(WORD) + path_bytes;
  std::vector<BYTE> buffer(8 + data_bytes, 0);
  auto put_word = [&](std::size_t offset, WORD value) { std::memcpy(buffer.data() + offset, &value, sizeof value); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put_word(4, data_bytes);
  put_word(8, 0);                                     // substitute (NT) name offset
  put_word(10, nt_bytes);                             // substitute name length
  put_word(12, nt_bytes + sizeof(wchar_t));           // print name offset
  put_word(14, print_bytes);                          // print name length
  std::memcpy(buffer.data() + 16, nt_name.data(), nt_bytes);
  std::memcpy(buffer.data() + 16 + nt_bytes + sizeof(wchar_t), print_name.data(), print_bytes);
  HANDLE folder = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const bool made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  CloseHandle(folder);
  return made;
}

std::map<std::string, DirEntryKind> listing(const FileSystem& fs, const fs::path& folder) {
  std::map<std::string, DirEntryKind> kinds;
  const bool listed = fs.list_directory(path_utf8(folder), [&](const DirEntry& entry) {
    kinds.emplace(std::string(entry.name), entry.kind);
    return true;
  });
  EXPECT_TRUE(listed);
  return kinds;
}

TEST(WindowsFileSystem, ListingTellsProgramsFilesAndFolders) {
  TempDir dir;
  const std::map<std::string, DirEntryKind> files = {
      {"setup.exe", DirEntryKind::ProgramFile},
      {"SETUP2.EXE", DirEntryKind::ProgramFile},
      {"mixed.ExE", DirEntryKind::ProgramFile},
      {"Grüße.exe", DirEntryKind::ProgramFile},  // names come in UTF-8
      {".exe", DirEntryKind::OtherFile},          // a leading dot starts no extension
      {"setup.exe.lnk", DirEntryKind::OtherFile},
      {"setup.exe.txt", DirEntryKind::OtherFile},
      {"readme.txt", DirEntryKind::OtherFile},
      {"noextension", DirEntryKind::OtherFile},
  };
  const std::map<std::string, DirEntryKind> folders = {
      {"sub", DirEntryKind::Directory},
      {"tools.exe", DirEntryKind::Directory},  // a folder is never a program, whatever its name
  };
  for (const auto& [name, kind] : files) make_file(dir.path() / path_from_utf8(name));
  for (const auto& [name, kind] : folders) fs::create_directory(dir.path() / path_from_utf8(name));
  std::map<std::string, DirEntryKind> expected = files;
  expected.insert(folders.begin(), folders.end());
  WindowsFileSystem system;
  EXPECT_EQ(listing(system, dir.path()), expected);
}

TEST(WindowsFileSystem, JunctionsAreLinks) {
  TempDir dir;
  fs::create_directory(dir.path() / "target");
  make_file(dir.path() / "target" / "inner.exe");
  if (!make_junction(dir.path() / "junction", dir.path() / "target")) {
    HM_SKIP_UNDER_WINE("Wine has no FSCTL_SET_REPARSE_POINT to make a junction with");
    FAIL() << "cannot make a junction: " << GetLastError();
  }
  WindowsFileSystem system;
  EXPECT_EQ(listing(system, dir.path()), (std::map<std::string, DirEntryKind>{
                                             {"target", DirEntryKind::Directory},
                                             {"junction", DirEntryKind::Link},
                                         }));
  // A link answers for its target when asked whether it is a folder.
  EXPECT_TRUE(system.is_directory(path_utf8(dir.path() / "junction")));
}

TEST(WindowsFileSystem, SymbolicLinksAreLinks) {
  HM_SKIP_UNDER_WINE("Wine's CreateSymbolicLinkW reports success but makes no link");
  TempDir dir;
  fs::create_directory(dir.path() / "target");
  make_file(dir.path() / "target" / "inner.exe");
  const struct {
    const char* name;
    fs::path target;
    DWORD flags;
  } links[] = {
      {"file-link.exe", dir.path() / "target" / "inner.exe", 0},
      {"folder-link", dir.path() / "target", SYMBOLIC_LINK_FLAG_DIRECTORY},
  };
  for (const auto& link : links) {
    if (!CreateSymbolicLinkW((dir.path() / link.name).c_str(), link.target.c_str(),
                             link.flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
      GTEST_SKIP() << "no right to make symbolic links here (Developer Mode is off): " << GetLastError();
  }
  WindowsFileSystem system;
  EXPECT_EQ(listing(system, dir.path()), (std::map<std::string, DirEntryKind>{
                                             {"target", DirEntryKind::Directory},
                                             {"file-link.exe", DirEntryKind::Link},
                                             {"folder-link", DirEntryKind::Link},
                                         }));
  EXPECT_TRUE(system.is_directory(path_utf8(dir.path() / "folder-link")));
}

TEST(WindowsFileSystem, ListingStopsWhenAskedAndFailsOnWhatIsNoFolder) {
  TempDir dir;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) make_file(dir.path() / name);
  WindowsFileSystem system;
  int seen = 0;
  EXPECT_TRUE(system.list_directory(path_utf8(dir.path()), [&](const DirEntry&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  const auto never = [](const DirEntry&) {
    ADD_FAILURE() << "nothing is listed";
    return true;
  };
  const std::vector<std::string> refused = {
      path_utf8(dir.path() / "missing"),
      path_utf8(dir.path() / "a.txt"),
      "",
      path_utf8(dir.path()) + std::string(1, '\0') + "x",
  };
  for (const auto& folder : refused) EXPECT_FALSE(system.list_directory(folder, never)) << folder;
}

TEST(WindowsFileSystem, IsDirectoryIsMissingAndChildPaths) {
  TempDir dir;
  make_file(dir.path() / "file.exe");
  fs::create_directory(dir.path() / path_from_utf8("Ordner ä"));
  WindowsFileSystem system;
  const std::string root = path_utf8(dir.path());
  struct Case {
    std::string path;
    bool directory;
    bool missing;
  };
  const std::vector<Case> cases = {
      {root, true, false},
      {root + "\\", true, false},
      {root + "\\Ordner ä", true, false},
      {root + "/Ordner ä", true, false},
      {root + "\\file.exe", false, false},
      {root + "\\FILE.EXE", false, false},
      {root + "\\missing", false, true},
      {root + "\\missing\\deeper.exe", false, true},
      {"", false, true},
      {root + std::string(1, '\0'), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system.is_directory(c.path), c.directory) << c.path;
    EXPECT_EQ(system.is_missing(c.path), c.missing) << c.path;
  }
  EXPECT_EQ(system.child_path("C:\\Tools", "a.exe"), "C:\\Tools\\a.exe");
  EXPECT_EQ(system.child_path("C:\\", "a.exe"), "C:\\a.exe");
  EXPECT_EQ(system.child_path("D:/x/", "a.exe"), "D:/x/a.exe");
}

}  // namespace
}  // namespace hm
