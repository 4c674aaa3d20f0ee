/*
 * Tests scan_folder_exes, which walks a folder through a file-system interface and returns the
 * program paths under it sorted by bytes. capped is set when FOLDER_SCAN_MAX_FILES, 2000 in these
 * cases, is reached with anything left to list. On the Windows-style tree a program is a file
 * whose name ends in .exe; through LinuxFileSystem it is a regular file with an execute bit. Links
 * inside the walk are not followed, unreadable folders are skipped, and nothing below the eighth
 * level is listed. The name helpers and LinuxFileSystem's is_directory and is_missing are covered
 * too.
 */
#include "config/folder_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/file_system.hpp"
#include "platform/windows_file_names.hpp"
#include "windows_style_tree.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// The extension is the text after the last dot, compared without case, so a.EXE and ..exe count,
// while .exe, a trailing blank and a.exe.lnk do not.
TEST(WindowsFileNames, ExeExtensionIsTheTextAfterTheLastDot) {
  struct Case {
    std::string_view name;
    bool exe;
  } cases[] = {{"a.EXE", true},  {"b.exe", true},       {"c.Exe.bak", false}, {".exe", false},
               {"d.exe.lnk", false}, {"..exe", true},   {"exe", false},       {"a.", false},
               {"a.exe ", false}, {"a.ex", false},      {"", false}};
  for (const auto& c : cases) EXPECT_EQ(has_exe_extension(c.name), c.exe) << c.name;
  // A backslash is added only when the folder does not already end in a separator, and a
  // forward-slash folder keeps its style.
  EXPECT_EQ(windows_child_path(R"(C:\Tools)", "a.exe"), R"(C:\Tools\a.exe)");
  EXPECT_EQ(windows_child_path(R"(C:\Tools\)", "a.exe"), R"(C:\Tools\a.exe)");
  EXPECT_EQ(windows_child_path("C:/Tools/", "a.exe"), "C:/Tools/a.exe");
}

// The link Big is not entered although its target has a listing, Locked has no listing and is
// skipped, and Sub's file is found. Byte order puts Sub\Z.exe before a.EXE, since S sorts below a.
TEST(ScanFolderExes, KeepsOnlyExeNamesSortedWithoutLinks) {
  WindowsStyleTree tree;
  tree.folders[R"(C:\Apps)"] = {{"b.exe", DirEntryKind::OtherFile},       {"a.EXE", DirEntryKind::OtherFile},
                                {"c.Exe.bak", DirEntryKind::OtherFile},   {".exe", DirEntryKind::OtherFile},
                                {"d.exe.lnk", DirEntryKind::OtherFile},   {"Big", DirEntryKind::Link},
                                {"Sub", DirEntryKind::Directory},         {"Locked", DirEntryKind::Directory}};
  tree.folders[R"(C:\Apps\Sub)"] = {{"Z.exe", DirEntryKind::OtherFile}};
  tree.folders[R"(C:\Apps\Big)"] = {{"never.exe", DirEntryKind::OtherFile}};  // a junction's target
  // "Locked" has no listing: it cannot be opened and is passed over.
  const FolderScan scan = scan_folder_exes(tree, R"(C:\Apps)");
  EXPECT_EQ(scan.exes, (Paths{R"(C:\Apps\Sub\Z.exe)", R"(C:\Apps\a.EXE)", R"(C:\Apps\b.exe)"}));
  EXPECT_FALSE(scan.capped);
}

TEST(ScanFolderExes, MissingFolderGivesNothing) {
  WindowsStyleTree tree;
  tree.folders[R"(C:\Apps)"] = {{"a.exe", DirEntryKind::OtherFile}};
  EXPECT_EQ(scan_folder_exes(tree, R"(C:\Gone)").exes, Paths{});
  // The folder is taken exactly as passed in: no trimming here.
  EXPECT_EQ(scan_folder_exes(tree, R"(C:\Apps )").exes, Paths{});
  EXPECT_EQ(scan_folder_exes(tree, R"(C:\Apps\)").exes, Paths{});
}

TEST(ScanFolderExes, WalksLastFoundFolderFirst) {
  // With the cap in play, which folder is walked first decides what is kept.
  WindowsStyleTree tree;
  tree.folders["R"] = {{"A", DirEntryKind::Directory}, {"B", DirEntryKind::Directory}};
  tree.add_files(R"(R\A)", "a", 1500);
  tree.add_files(R"(R\B)", "b", 1500);
  const FolderScan scan = scan_folder_exes(tree, "R");
  EXPECT_TRUE(scan.capped);
  ASSERT_EQ(scan.exes.size(), FOLDER_SCAN_MAX_FILES);
  // The listing order R, R\B, R\A shows the folder found last is walked first: all 1500 of B's
  // files are kept, and only 500 of A's fit under the cap of 2000.
  EXPECT_EQ(std::count_if(scan.exes.begin(), scan.exes.end(), [](auto& p) { return p.starts_with(R"(R\B\)"); }), 1500);
  EXPECT_EQ(tree.listed, (Paths{"R", R"(R\B)", R"(R\A)"}));
}

// capped means work was left, not that the count reached 2000: exactly 2000 files is not capped,
// while 2001 is capped and keeps 2000.
TEST(ScanFolderExes, CapCountsWorkLeftAsCapped) {
  {
    WindowsStyleTree exactly;
    exactly.add_files("R", "x", 2000);
    const FolderScan scan = scan_folder_exes(exactly, "R");
    EXPECT_EQ(scan.exes.size(), 2000u);
    EXPECT_FALSE(scan.capped);
  }
  {
    WindowsStyleTree one_more;
    one_more.add_files("R", "x", 2001);
    const FolderScan scan = scan_folder_exes(one_more, "R");
    EXPECT_EQ(scan.exes.size(), 2000u);
    EXPECT_TRUE(scan.capped);
  }
  {
    // 2000 found and an empty folder still to list: capped all the same.
    WindowsStyleTree folder_left;
    folder_left.folders["R"] = {{"Empty", DirEntryKind::Directory}};
    folder_left.folders[R"(R\Empty)"] = {};
    folder_left.add_files("R", "x", 2000);
    const FolderScan scan = scan_folder_exes(folder_left, "R");
    EXPECT_EQ(scan.exes.size(), 2000u);
    EXPECT_TRUE(scan.capped);
  }
}

TEST(ScanFolderExes, RepeatedNamesCollapse) {
  WindowsStyleTree tree;
  tree.folders["R"] = {{"a.exe", DirEntryKind::OtherFile}, {"a.exe", DirEntryKind::OtherFile}};
  // Two entries with one name give one path.
  EXPECT_EQ(scan_folder_exes(tree, "R").exes, Paths{R"(R\a.exe)"});
}

// A real tree in a fresh temporary folder, walked through the Linux file system.
class LinuxTreeScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root's name carries the process id and the test name, so parallel runs and the tests in
    // this suite never share a folder.
    root_ = fs::temp_directory_path() / ("hm-scan-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Owner permissions are restored before removal, since a folder a test locked could not be
    // emptied; the error code keeps teardown from throwing.
    std::error_code ec;
    for (auto& p : fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec))
      fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path file(const fs::path& relative, bool executable = true) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    // Executable files get every owner permission, and the others only read and write.
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }
  std::string at(const fs::path& relative) const { return (root_ / relative).string(); }
  FolderScan scan() const { return scan_folder_exes(LinuxFileSystem{}, root_.string()); }

  fs::path root_;
};

TEST_F(LinuxTreeScan, FindsExecutableRegularFilesSortedByBytes) {
  file("b");
  file("a.sh");
  file("sub/Z");
  file("notes.txt", false);
  file("sub/data.exe", false);  // no execute bit: not a program here, whatever its name
  EXPECT_EQ(scan().exes, (Paths{at("a.sh"), at("b"), at("sub/Z")}));
  EXPECT_FALSE(scan().capped);
}

TEST_F(LinuxTreeScan, DepthEightIsListedDepthNineIsNot) {
  fs::path deep;
  for (int depth = 1; depth <= 9; ++depth) {
    deep /= "d" + std::to_string(depth);
    file(deep / "x");
  }
  const Paths exes = scan().exes;
  // x is placed at nine depths, d1/x down to d9/x. The eight down to d8 are found and the one in
  // d9 is not.
  EXPECT_EQ(exes.size(), 8u);
  EXPECT_TRUE(std::ranges::binary_search(exes, at("d1/d2/d3/d4/d5/d6/d7/d8/x")));
  EXPECT_FALSE(std::ranges::binary_search(exes, at("d1/d2/d3/d4/d5/d6/d7/d8/d9/x")));
}

TEST_F(LinuxTreeScan, StopsAtTheCap) {
  for (int i = 0; i < 2001; ++i) file("many/" + std::to_string(i));
  const FolderScan capped = scan();
  EXPECT_TRUE(capped.capped);
  // The result is sorted even when the walk stops early.
  EXPECT_EQ(capped.exes.size(), FOLDER_SCAN_MAX_FILES);
  EXPECT_TRUE(std::is_sorted(capped.exes.begin(), capped.exes.end()));
}

TEST_F(LinuxTreeScan, NeverFollowsLinksInsideButWalksALinkedRoot) {
  file("real/inside");
  file("elsewhere/tree/far");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "real/link-to-dir");
  fs::create_symlink(root_ / "elsewhere/tree/far", root_ / "real/link-to-exe");
  fs::create_directory_symlink(root_ / "real", root_ / "real/loop");
  fs::create_directory_symlink("..", root_ / "real/up");
  fs::create_symlink(root_ / "real/dangling", root_ / "real/dangling");  // a link to itself
  // Inside the walk, a link to a folder, a link to a program, a loop back to the folder, a link to
  // its parent and a link to itself are all passed over, which leaves only real/inside.
  EXPECT_EQ(scan_folder_exes(LinuxFileSystem{}, at("real")).exes, Paths{at("real/inside")});
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  // A root that is itself a link is walked, and the paths keep the link's spelling.
  EXPECT_EQ(scan_folder_exes(LinuxFileSystem{}, at("alias")).exes, Paths{at("alias/inside")});
}

TEST_F(LinuxTreeScan, SkipsWhatCannotBeReadAndNamesNothingWithNul) {
  file("open/a");
  file("locked/b");
  fs::permissions(root_ / "locked", fs::perms::none);
  const bool can_lock = ::geteuid() != 0;  // the superuser reads every folder
  const Paths exes = scan().exes;
  if (can_lock) {
    EXPECT_EQ(exes, Paths{at("open/a")});
  }
  // A missing path, a path to a file and the empty path each give an empty list.
  EXPECT_EQ(scan_folder_exes(LinuxFileSystem{}, at("missing")).exes, Paths{});
  EXPECT_EQ(scan_folder_exes(LinuxFileSystem{}, at("open/a")).exes, Paths{});  // a file, not a folder
  EXPECT_EQ(scan_folder_exes(LinuxFileSystem{}, "").exes, Paths{});
  // The text before the NUL names a real folder; the whole text must not be taken for it.
  EXPECT_EQ(scan_folder_exes(LinuxFileSystem{}, at("open") + std::string("\0/x", 3)).exes, Paths{});
  EXPECT_FALSE(LinuxFileSystem{}.is_directory(at("open") + std::string("\0", 1)));
}

// Only what the system says is not there is missing: a path it cannot check is not.
TEST_F(LinuxTreeScan, IsMissingOnlyWhenNothingIsThere) {
  file("here/a");
  file("locked/b");
  fs::create_symlink(root_ / "here/a", root_ / "link");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  struct Case {
    std::string path;
    bool missing;
  };
  const std::vector<Case> cases = {
      {at("here/a"), false},       {at("here"), false},          {at("link"), false},
      {at("dangling"), true},      {at("gone"), true},           {at("here/a/under-a-file"), true},
      {"", true},                  {at("here/a") + std::string(1, '\0'), true},
  };
  // A dangling link and a path under a file count as missing, and so do the empty path and a path
  // holding a NUL; a link to an existing file does not.
  for (const Case& c : cases) EXPECT_EQ(LinuxFileSystem{}.is_missing(c.path), c.missing) << c.path;
  fs::permissions(root_ / "locked", fs::perms::none);
  // Nothing inside a folder with no permissions can be checked, so the path is not called missing.
  // The superuser could look, so the check runs only for other users.
  if (::geteuid() != 0) EXPECT_FALSE(LinuxFileSystem{}.is_missing(at("locked/gone")));
}

TEST_F(LinuxTreeScan, KeepsNamesThatAreNotUtf8AndLongNames) {
  const std::string odd = "\xFF\xFE-odd";
  const std::string longest(255, 'n');
  file(odd);
  file(longest);
  // Both names are kept as the raw bytes they were written with, and the long name sorts first by
  // its first byte.
  EXPECT_EQ(scan().exes, (Paths{at(longest), at(odd)}));
  // A path with a 5000-byte component gives an empty list.
  EXPECT_EQ(scan_folder_exes(LinuxFileSystem{}, at(std::string(5000, 'p'))).exes, Paths{});
}

}  // namespace
}  // namespace hm
