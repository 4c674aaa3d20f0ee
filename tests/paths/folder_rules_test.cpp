/*
 * Tests the bookkeeping of folder rules. folder_rule_paths picks the blocklist entries that name
 * folders; rescan_folder_rules rebuilds each folder's member programs and the set of folders whose
 * walk hit the cap; track_seen_exe adds a program met in traffic to every folder covering it and
 * notes signer changes; refresh_folder_rules follows a folder whose contents change. All of this
 * lives in a FolderRuleState keyed by folder_key, which lower-cases, uses backslashes and drops a
 * trailing separator. The fixture's tree, clock and lookup table fix walks, log lines and signer
 * answers.
 */
#include "config/folder_rules.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "config/path_match.hpp"
#include "platform/files.hpp"
#include "platform/linux/file_system.hpp"
#include "windows_style_tree.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

AppBlock blocked_app(std::string path, AppRuleKind kind = AppRuleKind::Exe) {
  AppBlock app;
  app.exe_path = std::move(path);
  app.kind = kind;
  return app;
}

// Blocked apps come before watch entries. Entries typed Folder, and C:/Slash/ , are taken without
// asking the tree. Exe-typed paths are asked about and kept only if the tree holds them as
// folders, so C:\one.exe, C:\Removed and D:\w.exe drop out. allowed_apps and app_rules are never
// asked about and add nothing.
TEST(FolderRulePaths, BlockedAppsThenWatchEntriesThatNameFolders) {
  WindowsStyleTree tree;
  tree.folders[R"(C:\Existing)"] = {};
  Blocklist rules;
  rules.blocked_apps = {blocked_app(R"(C:\one.exe)"), blocked_app(R"(C:\Existing)"),
                        blocked_app(R"(C:\Removed)"), blocked_app("C:/Slash/ "),
                        blocked_app(R"(C:\Typed)", AppRuleKind::Folder)};
  rules.watch = {watch_entry(R"(D:\Watched)", AppRuleKind::Folder), watch_entry(R"(D:\w.exe)")};
  rules.allowed_apps = {R"(C:\Allowed\)"};
  rules.app_rules.resize(1);
  rules.app_rules[0].exe_path = R"(C:\Legacy\)";
  rules.app_rules[0].kind = AppRuleKind::Folder;
  EXPECT_EQ(folder_rule_paths(rules, tree),
            (Paths{R"(C:\Existing)", "C:/Slash/ ", R"(C:\Typed)", R"(D:\Watched)"}));
  EXPECT_EQ(tree.directory_questions, (Paths{R"(C:\one.exe)", R"(C:\Existing)", R"(C:\Removed)", R"(D:\w.exe)"}));
}

class FolderRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hm-folder-rules-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A fixed clock, so every log line carries the same stamp.
    log_ = {dir_ / "wfp-diag.log", [] { return UtcTime{civil_to_unix(2024, 5, 1, 12, 0, 0), 0}; }};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string log_text() const { return read_file(log_.path).value_or(""); }
  bool track(std::string_view exe) { return track_seen_exe(state_, rules_, exe, tree_, log_, signers_); }

  fs::path dir_;
  FolderMatchLog log_;
  WindowsStyleTree tree_;
  Blocklist rules_;
  FolderRuleState state_;
  std::map<std::string, SignerInfo, std::less<>> signer_cache_;
  // A key missing from signer_cache_ answers nullopt, which track_seen_exe takes as a check still
  // pending.
  SignerLookup signers_ = [this](std::string_view exe) -> std::optional<SignerInfo> {
    auto it = signer_cache_.find(exe);
    if (it == signer_cache_.end()) return std::nullopt;
    return it->second;
  };
};

TEST_F(FolderRulesTest, RescanRebuildsMembersAndCappedSetFromScratch) {
  tree_.folders[R"(C:\Apps)"] = {{"a.exe", DirEntryKind::OtherFile}};
  tree_.folders["c:/apps/"] = {{"b.exe", DirEntryKind::OtherFile}};
  tree_.add_files(R"(D:\Huge)", "h", 2001);
  rules_.blocked_apps = {blocked_app(R"(C:\Apps)", AppRuleKind::Folder),
                         blocked_app(R"(D:\Huge)", AppRuleKind::Folder)};
  rules_.watch = {watch_entry("c:/apps/", AppRuleKind::Folder), watch_entry(R"(E:\Gone\)")};
  state_.folder_members["stale"] = {"x"};
  state_.capped_folders = {"stale"};

  rescan_folder_rules(state_, rules_, tree_);

  EXPECT_EQ(state_.folder_members.size(), 3u);
  EXPECT_EQ(state_.folder_members[R"(c:\apps)"], Paths{"c:/apps/b.exe"});  // the later rule's walk
  EXPECT_EQ(state_.folder_members[R"(d:\huge)"].size(), 2000u);
  EXPECT_EQ(state_.folder_members[R"(e:\gone)"], Paths{});
  EXPECT_EQ(state_.capped_folders, (std::set<std::string>{R"(d:\huge)"}));
  EXPECT_EQ(log_text(), "");
}

TEST_F(FolderRulesTest, TrackSeenExeAddsToEveryCoveringFolderOnce) {
  rules_.blocked_apps = {blocked_app(R"(C:\Tools)", AppRuleKind::Folder), blocked_app(R"(C:\Other\)")};
  rules_.watch = {watch_entry("c:/tools/bin/", AppRuleKind::Folder)};
  state_.folder_members[R"(c:\tools)"] = {R"(C:\Tools\old.exe)"};

  EXPECT_FALSE(track(""));
  EXPECT_TRUE(track(R"(C:\Tools\bin\x.exe)"));
  EXPECT_EQ(state_.folder_members[R"(c:\tools)"], (Paths{R"(C:\Tools\old.exe)", R"(C:\Tools\bin\x.exe)"}));
  EXPECT_EQ(state_.folder_members[R"(c:\tools\bin)"], Paths{R"(C:\Tools\bin\x.exe)"});
  EXPECT_FALSE(state_.folder_members.contains(R"(c:\other)"));
  EXPECT_EQ(log_text(),
            "2024-05-01T12:00:00Z kind:\"rules\" folder rule C:\\Tools matched new exe C:\\Tools\\bin\\x.exe\n"
            "2024-05-01T12:00:00Z kind:\"rules\" folder rule c:/tools/bin/ matched new exe C:\\Tools\\bin\\x.exe\n");

  const std::string before = log_text();
  EXPECT_FALSE(track(R"(c:\TOOLS\BIN\X.EXE)"));
  EXPECT_FALSE(track(R"(D:\elsewhere\y.exe)"));
  EXPECT_EQ(state_.folder_members[R"(c:\tools)"].size(), 2u);
  EXPECT_EQ(log_text(), before);
}

// true means the signer result changed: the first answer after a pending check, another signer
// name, or a move between signed, invalid, unsigned and error, including two errors with different
// texts. A new mtime and size alone return false, though the stored record takes them, as mtime
// 200 shows.
TEST_F(FolderRulesTest, TrackSeenExeNotesSignerChangesButNotFileStamps) {
  const std::string exe = R"(C:\App\a.exe)";
  EXPECT_FALSE(track(exe));  // no result yet: a check is pending
  signer_cache_[exe] = SignerInfo{SignerStatus::signed_by("Contoso Ltd"), 100, 10};
  EXPECT_TRUE(track(exe));
  EXPECT_FALSE(track(exe));
  signer_cache_[exe] = SignerInfo{SignerStatus::signed_by("Contoso Ltd"), 200, 20};
  EXPECT_FALSE(track(exe));
  EXPECT_EQ(state_.exe_signers.at(exe).mtime, 200);
  signer_cache_[exe] = SignerInfo{SignerStatus::signed_by("Contoso Limited"), 200, 20};
  EXPECT_TRUE(track(exe));
  signer_cache_[exe] = SignerInfo{SignerStatus::invalid(), 200, 20};
  EXPECT_TRUE(track(exe));
  signer_cache_[exe] = SignerInfo{SignerStatus::unsigned_file(), 200, 20};
  EXPECT_TRUE(track(exe));
  signer_cache_[exe] = SignerInfo{SignerStatus::error("no file"), 200, 20};
  EXPECT_TRUE(track(exe));
  signer_cache_[exe] = SignerInfo{SignerStatus::error("access denied"), 200, 20};
  EXPECT_TRUE(track(exe));
  // Another spelling of the path is another key: the map holds the text seen in traffic.
  signer_cache_[R"(c:\app\a.exe)"] = SignerInfo{SignerStatus::error("access denied"), 200, 20};
  EXPECT_TRUE(track(R"(c:\app\a.exe)"));
  EXPECT_EQ(state_.exe_signers.size(), 2u);
}

// Programs come and go in a watched folder: the members are what is there, each program is
// logged once, and a member the walk cannot reach stays while it exists.
TEST_F(FolderRulesTest, AChurningFolderForgetsWhatIsGoneAndLogsEachProgramOnce) {
  // beyond sits in a subfolder the tree does not list, so only traffic can add it. Each round
  // swaps the folder's one program for a new one; refresh returns true, and the members are beyond
  // plus the current program. A refresh with nothing changed returns false.
  const std::string folder = R"(C:\Churn)";
  const std::string beyond = R"(C:\Churn\unlisted\seen.exe)";
  rules_.blocked_apps = {blocked_app(folder, AppRuleKind::Folder)};
  tree_.folders[folder] = {};
  EXPECT_TRUE(track(beyond));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "p" + std::to_string(round) + ".exe";
    tree_.folders[folder] = {{name, DirEntryKind::OtherFile}};
    EXPECT_TRUE(refresh_folder_rules(state_, rules_, tree_, log_));
    EXPECT_EQ(state_.folder_members[R"(c:\churn)"], (Paths{beyond, folder + "\\" + name}));
  }
  EXPECT_FALSE(refresh_folder_rules(state_, rules_, tree_, log_));
  tree_.folders[folder] = {};
  EXPECT_TRUE(refresh_folder_rules(state_, rules_, tree_, log_));
  EXPECT_EQ(state_.folder_members[R"(c:\churn)"], Paths{beyond});

  // A program seen in traffic after its file has gone does not come back.
  EXPECT_FALSE(track(folder + R"(\p0.exe)"));
  EXPECT_EQ(state_.folder_members[R"(c:\churn)"], Paths{beyond});
  const std::string log = log_text();
  // Six lines: one for beyond and one for each of p0 to p4, while p0 met again after its file went
  // adds none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6);
}

TEST_F(FolderRulesTest, RescanWalksRealFoldersOfThisMachine) {
  const fs::path apps = dir_ / "Apps";
  fs::create_directories(apps / "bin");
  std::ofstream(apps / "bin" / "tool") << "x";
  fs::permissions(apps / "bin" / "tool", fs::perms::owner_all);
  std::ofstream(apps / "readme") << "x";
  // A blocked application of kind Exe whose path is a folder is a folder rule.
  rules_.blocked_apps = {blocked_app(apps.string())};
  const LinuxFileSystem linux_fs;
  rescan_folder_rules(state_, rules_, linux_fs);
  EXPECT_EQ(state_.folder_members[folder_key(apps.string())], Paths{(apps / "bin" / "tool").string()});
  EXPECT_TRUE(state_.capped_folders.empty());
}

}  // namespace
}  // namespace hm
