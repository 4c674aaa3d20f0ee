/*
 * Exercises WindowsFileSystem on real folders made under a TempDir. It checks how list_directory
 * sorts entries into program files, other files, folders and links, that the listing stops when
 * its callback says so, and that it refuses anything that is not a folder. It also checks how
 * is_directory, is_missing and child_path answer. Paths go in and names come out as UTF-8,
 * converted with path_utf8 and path_from_utf8. The junction and symbolic-link tests skip under
 * Wine or when there is no right to make links.
 */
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
#include "junction.hpp"
#include "../support/under_wine.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::make_junction;

void make_file(const fs::path& path) { std::ofstream(path) << "x"; }

// Collects each listed name with its kind. The callback returns true to keep the listing going,
// and the listing itself must report success.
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
  // Only a final .exe extension, in any letter case, makes a program. So setup.exe.lnk and
  // setup.exe.txt are other files, and a name that is only .exe has no extension at all.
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
  // make_junction fails under Wine, where the test is skipped; on any other system that failure
  // ends the test.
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
    // Making a link without elevation needs Developer Mode, and when creation is refused the test
    // is skipped rather than failed.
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
  // The folder link answers as a folder by its target, even though the listing reports it as a
  // Link.
  EXPECT_TRUE(system.is_directory(path_utf8(dir.path() / "folder-link")));
}

TEST(WindowsFileSystem, ListingStopsWhenAskedAndFailsOnWhatIsNoFolder) {
  TempDir dir;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) make_file(dir.path() / name);
  WindowsFileSystem system;
  int seen = 0;
  // The callback returns true for the first entry (seen becomes 1) and false for the second (seen
  // becomes 2). The listing therefore stops after two of the three files and still reports
  // success.
  EXPECT_TRUE(system.list_directory(path_utf8(dir.path()), [&](const DirEntry&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  const auto never = [](const DirEntry&) {
    ADD_FAILURE() << "nothing is listed";
    return true;
  };
  // A missing path, a file, an empty string and a path with an embedded NUL all make
  // list_directory return false without calling the callback.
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
  // A trailing separator or a forward slash still names the folder, and file names match in any
  // case. A path under a missing folder is itself missing, and an empty or NUL-bearing path counts
  // as missing, not as a folder.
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
