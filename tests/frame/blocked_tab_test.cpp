// The "Blocked" tab through whole frames: its lists, its rule cards, removing and unblocking
// with undo, adding rules, and export and import through the file dialogs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/blocklist_export.hpp"
#include "../support/fifo_unblocker.hpp"
#include "../support/stand_in_zenity.hpp"
#include "config/path_match.hpp"
#include "dialog_fixture.hpp"
#include "platform/linux/posix_process_launcher.hpp"
#include "platform/linux/zenity_file_dialogs.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;

// Each test starts on the Blocked tab. Rule changes go through update_blocklist so they are saved
// the way a user edit is, and tests then read blocklist.json to see them.
class BlockedTab : public test::TabFixture {
 protected:
  void SetUp() override { show_tab(MainTab::Blocked); }

  void set_rules(const std::function<void(Blocklist&)>& change) { update_blocklist(*app.settings, change); }

  // Stamps created and updated with the fixture clock's now, so rules made in one test compare
  // equal across save, export and undo.
  WatchEntry entry(std::uint64_t id, std::string path, WatchPolicy policy, AppRuleKind kind = AppRuleKind::Exe) {
    WatchEntry e;
    e.id = id;
    e.path = std::move(path);
    e.kind = kind;
    e.policy = std::move(policy);
    e.created = e.updated = utc.now();
    return e;
  }
};

// With only Germany on the map, the header still counts all three codes, and each code the map
// cannot name is shown as its own name.
TEST_F(BlockedTab, TheHeaderCountsTheBlockedCountriesAndListsEachWithItsName) {
  EXPECT_TRUE(has_text(frame(), "No countries blocked. Right-click"));
  MapCountry germany;
  germany.code = {'D', 'E'};
  germany.name = "Germany";
  app.world_map = std::make_shared<const std::vector<MapCountry>>(std::vector<MapCountry>{germany});
  set_rules([](Blocklist& b) { b.countries = {"DE", "XYZ", "FR"}; });
  const std::string drawn = frame();
  EXPECT_TRUE(has_text(drawn, "3 countries blocked Export… Import… Clear all")) << drawn;
  EXPECT_TRUE(has_text(drawn, "DE — Germany remove"));
  // Codes the map lacks, or that are no country code at all, stand on both sides.
  EXPECT_TRUE(has_text(drawn, "XYZ — XYZ remove"));
  EXPECT_TRUE(has_text(drawn, "FR — FR remove"));
}

// Three files with owner_all permissions make three programs in the folder. The expected counts
// fit 2 filters per program plus 2 per country or ASN: chat.exe is 2 + 2×(1+2) = 8, legacy.exe is
// 2 + 2×1 = 4, the folder is 3×2 = 6. An empty allow-only list is shown as No internet with 2
// filters.
TEST_F(BlockedTab, RuleCardsShowTheirKindFilterEstimateAndSummary) {
  const std::string folder = (dir.path() / "tools").string();
  std::filesystem::create_directory(folder);
  for (const char* name : {"a", "b", "c"}) {
    std::ofstream(folder + "/" + name) << "x";
    std::filesystem::permissions(folder + "/" + name, std::filesystem::perms::owner_all);
  }
  set_rules([&](Blocklist& b) {
    b.watch.push_back(entry(1, "C:\\Apps\\game.exe", WatchPolicy::block_all()));
    b.watch.push_back(entry(2, "C:\\Apps\\chat.exe", WatchPolicy::allow_only({"DE"}, {3320, 15169})));
    b.watch.push_back(entry(3, "C:\\Apps\\watched.exe", WatchPolicy::watch()));
    b.watch.push_back(entry(4, "C:\\Apps\\empty.exe", WatchPolicy::allow_only({}, {})));
    b.watch.push_back(entry(5, folder, WatchPolicy::block_all(), AppRuleKind::Folder));
    b.watch.push_back(entry(6, "C:\\Gone\\", WatchPolicy::block_all()));
    b.blocked_apps.push_back({"C:\\Old\\legacy.exe", {"FR"}, {}, AppRuleKind::Exe});
    b.watch.push_back(entry(7, "", WatchPolicy::block_all()));
    b.blocked_apps.push_back({" \t", {}, {}, AppRuleKind::Exe});
  });
  // Member counts come from this rescan, so it must run before the frame. The cap mark is set
  // after it, so the rescan cannot clear it.
  rescan_folder_rules(app.folder_rules, rules(), *app.platform.fs);
  app.folder_rules.capped_folders.insert(folder_key(folder));

  const std::string drawn = frame();
  // Watch-policy entries such as watched.exe are not drawn on this tab; they belong to Watch &
  // Alerts.
  EXPECT_TRUE(has_text(drawn, "exe C:\\Apps\\game.exe\nfilters: 2 · No internet Remove")) << drawn;
  EXPECT_TRUE(has_text(drawn, "exe C:\\Apps\\chat.exe\nfilters: 8 · Allow only 1 countries + 2 ASNs Remove"));
  EXPECT_FALSE(has_text(drawn, "watched.exe"));
  EXPECT_TRUE(has_text(drawn, "exe C:\\Apps\\empty.exe\nfilters: 2 · No internet"));
  EXPECT_TRUE(has_text(drawn, "folder " + folder + "\nfilters: 6 · No internet · cap 2000 hit Remove"));
  EXPECT_TRUE(has_text(drawn, "folder C:\\Gone\\\nfilters: 0 · No internet Remove"));
  EXPECT_TRUE(has_text(drawn, "exe C:\\Old\\legacy.exe\nfilters: 4 · Allow only 1 countries + 0 ASNs Remove\n"));
  // Empty and blank paths name no executable.
  EXPECT_TRUE(has_text(drawn, "\nfolder\nfilters: 0 · No internet Remove\nexe C:\\Old")) << drawn;
  EXPECT_TRUE(has_text(drawn, "Remove\nfolder\nfilters: 0 · No internet Remove\n")) << drawn;
  EXPECT_FALSE(has_text(drawn, "No app rules yet."));
}

// A watch-only entry is no app rule here, so the hint for an empty list still shows.
TEST_F(BlockedTab, WithoutRulesTheAppsSectionSaysHowToAddOne) {
  set_rules([&](Blocklist& b) { b.watch.push_back(entry(1, "C:\\Apps\\watched.exe", WatchPolicy::watch())); });
  EXPECT_TRUE(has_text(frame(), "No app rules yet. Click Add exe or Add folder, or create a Watch entry."));
}

TEST_F(BlockedTab, UnblockingACountryCanBeUndone) {
  set_rules([](Blocklist& b) { b.countries = {"DE", "FR"}; });
  // The saved text from before the removal is what the undo must restore, byte for byte.
  const std::string before = file_text("blocklist.json");
  frame();
  // Drains the queue so that the Apply checked below can only come from the click.
  sent_commands();
  const std::string drawn = click("remove");
  EXPECT_EQ(rules().countries, std::vector<std::string>{"FR"});
  EXPECT_EQ(app.change_toast->text, "Unblocked DE");
  EXPECT_EQ(app.undo_label, "Undo unblock DE");
  EXPECT_TRUE(sent<WfpCommand::Apply>(sent_commands()));

  // After 5 s the undo must still be on offer; the status shows how long ago the save happened.
  mono.advance(5s);
  const std::string later = frame();
  EXPECT_TRUE(has_text(later, "Saved · 5 s ago")) << later;
  click("Undo unblock DE");
  EXPECT_EQ(file_text("blocklist.json"), before);
}

// watch_next_id is 4, the same as the removed entry's id. Undo puts the entry back with id 4, not
// with a freshly issued number.
TEST_F(BlockedTab, RemovingARuleCanBeUndoneWithItsId) {
  set_rules([&](Blocklist& b) {
    b.watch.push_back(entry(4, "C:\\Apps\\game.exe", WatchPolicy::block_all()));
    b.watch_next_id = 4;
  });
  frame();
  sent_commands();
  click("Remove");
  EXPECT_TRUE(rules().watch.empty());
  EXPECT_EQ(app.change_toast->text, "App rule removed");
  auto commands = sent_commands();
  EXPECT_TRUE(sent<WfpCommand::Apply>(commands));

  // 5.9 s later the undo is still on offer.
  mono.advance(5900ms);
  frame();
  click("Undo remove app rule C:\\Apps\\game.exe");
  ASSERT_EQ(rules().watch.size(), 1u);
  EXPECT_EQ(rules().watch[0].id, 4u);
  EXPECT_EQ(rules().watch[0].policy, WatchPolicy::block_all());
}

// A program blocked from an alert stays a legacy rule until the next start, which the user can
// remove in the meantime from either tab.
TEST_F(BlockedTab, ALegacyBlockIsRemovedByItsPathFromEitherTab) {
  // Removal matches the exact path: the watch entry that differs only in case, and the other
  // legacy rule, both stay.
  const std::string legacy = "C:\\Old\\legacy.exe";
  set_rules([&](Blocklist& b) {
    b.watch.push_back(entry(4, "C:\\OLD\\LEGACY.EXE", WatchPolicy::watch()));
    b.blocked_apps.push_back({legacy, {}, {}, AppRuleKind::Exe});
    b.blocked_apps.push_back({"C:\\Old\\other.exe", {}, {}, AppRuleKind::Exe});
  });
  const Blocklist before = rules();
  frame();
  sent_commands();
  // The case-variant entry is a watch entry and is not drawn here, so the first Remove belongs to
  // the legacy rule.
  click("Remove");
  EXPECT_EQ(rules().blocked_apps, (std::vector<AppBlock>{before.blocked_apps[1]}));
  EXPECT_EQ(rules().watch, before.watch);
  EXPECT_EQ(app.change_toast->text, "App rule removed");
  EXPECT_TRUE(sent<WfpCommand::Apply>(sent_commands()));
  frame();
  click("Undo remove app rule " + legacy);
  EXPECT_EQ(rules(), before);

  // "Managed in Watch & Alerts": the watch list shows it after the entries, with its removal.
  show_tab(MainTab::WatchAlerts);
  const std::string drawn = frame();
  // Three entries: one watch entry plus the two legacy blocks listed after it.
  EXPECT_TRUE(has_text(drawn, "Watch list · 3 entries")) << drawn;
  EXPECT_TRUE(has_text(drawn, "exe " + legacy + "\nBlocked app · No internet · becomes a watch entry at the next start\n"
                              "Remove\n")) << drawn;
  // With the watch entry gone, the first Remove on this tab is the legacy rule's, and it gets the
  // same undo label as on the Blocked tab.
  set_rules([](Blocklist& b) { b.watch.clear(); });
  frame();
  click("Remove");
  EXPECT_EQ(rules().blocked_apps, (std::vector<AppBlock>{before.blocked_apps[1]}));
  EXPECT_EQ(app.undo_label, "Undo remove app rule " + legacy);
}

// A rule whose program is not installed yet waits for it: its row in either tab says so, and so
// does the status line until no rule waits any more.
TEST_F(BlockedTab, ARuleWhoseProgramIsMissingSaysSoInItsRowAndTheStatusLine) {
  // Only game.exe and legacy.exe are reported missing. chat.exe stays unmarked, and the status
  // line names the first path and counts the rest ("and 1 more").
  set_rules([&](Blocklist& b) {
    b.watch.push_back(entry(1, "C:\\Apps\\game.exe", WatchPolicy::block_all()));
    b.watch.push_back(entry(2, "C:\\Apps\\chat.exe", WatchPolicy::block_all()));
    b.blocked_apps.push_back({"C:\\Old\\legacy.exe", {}, {}, AppRuleKind::Exe});
  });
  app.wfp.status->set_missing_programs({"C:\\Apps\\game.exe", "C:\\Old\\legacy.exe"});
  std::string drawn = frame();
  EXPECT_TRUE(has_text(drawn, "exe C:\\Apps\\game.exe\nfilters: 2 · No internet · program not found Remove")) << drawn;
  EXPECT_TRUE(has_text(drawn, "exe C:\\Apps\\chat.exe\nfilters: 2 · No internet Remove"));
  EXPECT_TRUE(has_text(drawn, "exe C:\\Old\\legacy.exe\nfilters: 2 · No internet · program not found Remove"));
  EXPECT_EQ(app.status_line,
            "Programs not found: C:\\Apps\\game.exe and 1 more (their rules take effect once they are there)");
  show_tab(MainTab::WatchAlerts);
  drawn = frame();
  EXPECT_TRUE(has_text(drawn, "BlockAll · no snapshot · program not found\n")) << drawn;
  EXPECT_TRUE(has_text(drawn, "becomes a watch entry at the next start · program not found\n")) << drawn;

  // With a single missing program the message switches to singular wording.
  app.wfp.status->set_missing_programs({"C:\\Apps\\game.exe"});
  frame();
  EXPECT_EQ(app.status_line, "Program not found: C:\\Apps\\game.exe (its rule takes effect once it is there)");
  // Once no rule waits, the line goes, unless a later message replaced it.
  app.wfp.status->set_missing_programs({});
  drawn = frame();
  EXPECT_EQ(app.status_line, "");
  EXPECT_FALSE(has_text(drawn, "program not found"));
  // The status line is cleared only while it still holds the missing-program message. A later
  // message that replaced it stays.
  app.wfp.status->set_missing_programs({"C:\\Apps\\chat.exe"});
  frame();
  app.status_line = "Blocklist exported to x.json";
  app.wfp.status->set_missing_programs({});
  frame();
  EXPECT_EQ(app.status_line, "Blocklist exported to x.json");
}

// The first pick adds a Block-all exe rule without a toast. A second pick that differs only in
// case adds no rule, yet it still sends Apply and saves again, so after 30 s the status shows 0 s
// ago.
TEST_F(BlockedTab, AddExeBlocksTheChosenProgramAndAddsNothingForOneAlreadyWatched) {
  dialogs->choose("/opt/tools/game");
  click_dialog_button("Add exe…");
  ASSERT_EQ(dialogs->asked().size(), 1u);
  EXPECT_EQ(dialogs->asked()[0], (FileDialogRequest{FileDialogKind::Open, {{"exe", "exe"}}, ""}));
  ASSERT_EQ(rules().watch.size(), 1u);
  EXPECT_EQ(rules().watch[0].path, "/opt/tools/game");
  EXPECT_EQ(rules().watch[0].policy, WatchPolicy::block_all());
  EXPECT_EQ(rules().watch[0].kind, AppRuleKind::Exe);
  EXPECT_TRUE(has_text(file_text("blocklist.json"), "/opt/tools/game"));
  EXPECT_FALSE(app.change_toast);
  EXPECT_TRUE(sent<WfpCommand::Apply>(sent_commands()));

  mono.advance(30s);
  dialogs->choose("/OPT/tools/GAME");
  click_dialog_button("Add exe…");
  EXPECT_EQ(rules().watch.size(), 1u);
  EXPECT_TRUE(sent<WfpCommand::Apply>(sent_commands()));
  EXPECT_TRUE(has_text(frame(), "Saved · 0 s ago"));
}

// A folder holding one executable gives 1×2 = 2 filters.
TEST_F(BlockedTab, AddFolderBlocksTheChosenFolderAndCountsItsPrograms) {
  const std::string folder = (dir.path() / "suite").string();
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/run") << "x";
  std::filesystem::permissions(folder + "/run", std::filesystem::perms::owner_all);
  dialogs->choose(folder);
  click_dialog_button("Add folder…");
  EXPECT_EQ(dialogs->asked().at(0).kind, FileDialogKind::Folder);
  ASSERT_EQ(rules().watch.size(), 1u);
  EXPECT_EQ(rules().watch[0].kind, AppRuleKind::Folder);
  EXPECT_TRUE(has_text(frame(), "folder " + folder + "\nfilters: 2 · No internet"));
}

// A cancelled dialog must leave blocklist.json unwritten, so its text stays empty.
TEST_F(BlockedTab, ACancelledDialogChangesNothing) {
  dialogs->cancel();
  click_dialog_button("Add exe…");
  dialogs->cancel();
  click_dialog_button("Import…");
  EXPECT_TRUE(rules().watch.empty());
  EXPECT_FALSE(app.pending_import);
  EXPECT_EQ(app.status_line, "");
  EXPECT_EQ(file_text("blocklist.json"), "");
}

// Clear all only raises the confirmation; the countries stay until it is answered.
TEST_F(BlockedTab, ClearAllOnlyAsksFirst) {
  set_rules([](Blocklist& b) { b.countries = {"DE"}; });
  frame();
  click("Clear all");
  EXPECT_TRUE(app.confirm_clear_all);
  EXPECT_EQ(rules().countries.size(), 1u);
}

// The mixed-case "cn" and the non-default watch_next_id of 9 must both survive an export followed
// by a Replace import. The suggested file name comes from the fixture's UTC date.
TEST_F(BlockedTab, ExportWritesTheRuleSetThatAReplaceImportRestores) {
  set_rules([&](Blocklist& b) {
    b.countries = {"DE", "cn"};
    b.asns = {3320};
    b.feeds = {{"Spamhaus DROP v4", true}};
    b.blocked_apps.push_back({"C:\\Old\\legacy.exe", {"FR"}, {13335}, AppRuleKind::Exe});
    b.allowed_apps = {"C:\\Windows\\System32\\svchost.exe"};
    b.watch.push_back(entry(3, "C:\\Apps\\chat.exe", WatchPolicy::allow_only({"DE"}, {3320})));
    b.watch_next_id = 9;
  });
  const Blocklist exported_rules = rules();
  const std::string name = export_file_name(utc.now());
  EXPECT_EQ(name, "blocklist-20260528.json");
  const std::filesystem::path target = dir.path() / name;
  dialogs->choose(target.string());
  click_dialog_button("Export…");
  EXPECT_EQ(dialogs->asked().at(0),
            (FileDialogRequest{FileDialogKind::Save, {{"blocklist", "json"}}, "blocklist-20260528.json"}));
  EXPECT_EQ(app.status_line, "Blocklist exported to " + target.string());
  EXPECT_EQ(file_text(name), blocklist_to_json(exported_rules));

  set_rules([](Blocklist& b) { b = Blocklist{}; });
  dialogs->choose(target.string());
  click_dialog_button("Import…");
  ASSERT_TRUE(app.pending_import);
  frame();
  click("Replace");
  EXPECT_EQ(rules(), exported_rules);
}

// The expected JSON has no blocked_apps or watch keys when they are empty, and watch_next_id is
// written as 0.
TEST_F(BlockedTab, AnEmptyRuleSetExportsEveryListEmpty) {
  dialogs->choose((dir.path() / "empty.json").string());
  click_dialog_button("Export…");
  EXPECT_EQ(file_text("empty.json"),
            "{\n  \"countries\": [],\n  \"asns\": [],\n  \"feeds\": [],\n  \"allowed_apps\": [],\n  \"watch_next_id\": 0\n}");
}

// A folder with content sits at the chosen name, so the write fails. The folder must survive, and
// no "taken.json.tmp" leftover may stay in the directory.
TEST_F(BlockedTab, AFailedExportLeavesNoFileAndSaysWhy) {
  // The chosen name is taken by a folder: nothing can replace it.
  const std::filesystem::path taken = dir.path() / "taken.json";
  std::filesystem::create_directory(taken);
  std::filesystem::create_directory(taken / "inside");
  dialogs->choose(taken.string());
  click_dialog_button("Export…");
  EXPECT_TRUE(app.status_line.starts_with("Export failed: cannot write " + taken.string())) << app.status_line;
  EXPECT_TRUE(std::filesystem::is_directory(taken / "inside"));
  for (const auto& file : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(file.path().filename().string().starts_with("taken.json.tmp")) << file.path();

  // A dialog that cannot start is reported with its own message after "Export failed: ".
  dialogs->fail("file dialog: zenity not found on the program search path");
  click_dialog_button("Export…");
  EXPECT_EQ(app.status_line, "Export failed: file dialog: zenity not found on the program search path");
}

// Each parse error is reported with its line and column, no import is left pending, and the saved
// rules stay byte for byte the same.
TEST_F(BlockedTab, AFileThatIsNoBlocklistIsNotImported) {
  set_rules([](Blocklist& b) { b.countries = {"DE"}; });
  const std::string before = file_text("blocklist.json");
  struct Case {
    std::string content;
    std::string status;
  };
  const Case cases[] = {
      {"not json", "Import failed: expected ident at line 1 column 2"},
      {"<html>", "Import failed: expected value at line 1 column 1"},
      {"{\"countries\": 5}", "Import failed: invalid type: integer `5`, expected a sequence at line 1 column 15"},
      {"{\"countries\": [\"DE\"", "Import failed: EOF while parsing a list at line 1 column 19"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.path() / "bad.json") << c.content;
    dialogs->choose((dir.path() / "bad.json").string());
    click_dialog_button("Import…");
    EXPECT_EQ(app.status_line, c.status) << c.content;
    EXPECT_FALSE(app.pending_import);
  }
  dialogs->choose((dir.path() / "missing.json").string());
  click_dialog_button("Import…");
  EXPECT_TRUE(app.status_line.starts_with("Import failed: cannot open ")) << app.status_line;
  EXPECT_EQ(file_text("blocklist.json"), before);
}

// A FIFO or a device chosen in the dialog is refused at once instead of holding up the frame.
TEST_F(BlockedTab, ASpecialFileIsRefusedAtOnce) {
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_TRUE(test::make_fifo(fifo));
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
    // The unblocker is ready to free a read that waits on the FIFO. released() staying false is
    // what shows the import refused the file without waiting on it; /dev/zero would never end a
    // read.
    test::FifoUnblocker unblock(fifo);
    dialogs->choose(path.string());
    click_dialog_button("Import…");
    unblock.finish();
    EXPECT_FALSE(unblock.released()) << path;
    EXPECT_EQ(app.status_line, "Import failed: cannot read " + path.string() + ": not a regular file");
    EXPECT_FALSE(app.pending_import);
  }
}

// Only the latest import stays pending; the first file's countries are gone.
TEST_F(BlockedTab, ASecondImportReplacesThePendingOne) {
  std::ofstream(dir.path() / "one.json") << R"({"countries": ["DE"]})";
  std::ofstream(dir.path() / "two.json") << R"({"countries": ["FR"]})";
  dialogs->choose((dir.path() / "one.json").string());
  click_dialog_button("Import…");
  dialogs->choose((dir.path() / "two.json").string());
  click_dialog_button("Import…");
  ASSERT_TRUE(app.pending_import);
  EXPECT_EQ(app.pending_import->path, dir.path() / "two.json");
  EXPECT_EQ(app.pending_import->blocklist.countries, std::vector<std::string>{"FR"});
}

// The program's own dialogs, run for real (against a stand-in for zenity): frames go on while
// the dialog runs, and its answer reaches the export.
TEST_F(BlockedTab, ExportThroughZenityWritesTheChosenFile) {
  test::StandInZenity zenity;
  app.platform.file_dialogs =
      std::make_shared<ZenityFileDialogs>(std::make_shared<PosixProcessLauncher>(zenity.folder()));
  const std::filesystem::path target = dir.path() / "shared rules.json";
  zenity.answer(0, target.string() + "\n");
  set_rules([](Blocklist& b) { b.countries = {"DE"}; });
  click_dialog_button("Export…");
  EXPECT_EQ(zenity.args(),
            "--file-selection\n--save\n--confirm-overwrite\n--filename=blocklist-20260528.json\n"
            "--file-filter=blocklist | *.json\n");
  EXPECT_EQ(app.status_line, "Blocklist exported to " + target.string());
  EXPECT_EQ(parse_blocklist(read_file(target).value()).value(), rules());
}

}  // namespace
}  // namespace hm
