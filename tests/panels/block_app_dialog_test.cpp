// Editing the exceptions of the "Block app (no internet)" window and confirming it.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "app/block_app_dialog.hpp"

namespace hm {
namespace {

// Fills only the path and exception lists, leaving the typed input fields empty.
BlockAppDialog dialog(std::string path, std::vector<std::string> countries = {}, std::vector<std::uint32_t> asns = {}) {
  BlockAppDialog d;
  d.exe_path = std::move(path);
  d.exception_countries = std::move(countries);
  d.exception_asns = std::move(asns);
  return d;
}

// Types each text into the field and presses its "Add"; the field is empty after each.
void add_each(BlockAppDialog& d, std::string BlockAppDialog::*field, void (*add)(BlockAppDialog&),
              std::initializer_list<const char*> typed) {
  for (const char* text : typed) {
    d.*field = text;
    add(d);
    EXPECT_EQ(d.*field, "") << text;
  }
}

TEST(BlockAppDialogEdits, CountryInputIsTrimmedUpperCasedAndTakenOnceAsTwoBytes) {
  BlockAppDialog d;
  // Trace: " us " is trimmed and upper-cased to "US". "usa", "u", empty and blank inputs are
  // rejected. The second "US" is a duplicate. "de" becomes "DE". "1é" is three bytes because é
  // takes two, so it is rejected.
  add_each(d, &BlockAppDialog::country_input, add_exception_country, {" us ", "usa", "u", "", "   ", "US", "de", "1é"});
  EXPECT_EQ(d.exception_countries, (std::vector<std::string>{"US", "DE"}));
}

TEST(BlockAppDialogEdits, AsnInputTakesValidNewNumbersAndIsAlwaysCleared) {
  BlockAppDialog d;
  // Only "+100", "7" and 4294967295 are taken. "100" repeats 100, and the rest fail to parse, yet
  // each input field is still cleared.
  add_each(d, &BlockAppDialog::asn_input, add_exception_asn,
           {"+100", "100", "-5", "4294967296", "AS100", "+", "7", "4294967295"});
  EXPECT_EQ(d.exception_asns, (std::vector<std::uint32_t>{100, 7, 4294967295u}));
}

TEST(BlockAppDialogEdits, RemovingAndThePolicy) {
  BlockAppDialog d = dialog("C:\\a.exe", {"US", "DE"}, {100, 7});
  remove_exception_country(d, "US");
  remove_exception_asn(d, 7);
  // What remains of each list becomes the allow-only exceptions. With both lists empty the policy
  // is block-all.
  EXPECT_EQ(block_app_policy(d), WatchPolicy::allow_only({"DE"}, {100}));
  d.exception_countries.clear();
  d.exception_asns.clear();
  EXPECT_EQ(block_app_policy(d), WatchPolicy::block_all());
}

using ConfirmBlockApp = test::AppFixture;

TEST_F(ConfirmBlockApp, AddsAWatchEntryWritesTheFileAndAppliesWithoutToastOrUndo) {
  confirm_block_app(app, dialog("C:\\Games\\game.exe"));
  // The trailing backslash makes this a folder entry, and its exceptions become an allow-only
  // policy.
  confirm_block_app(app, dialog("C:\\Tools\\", {"US"}, {100}));
  const Blocklist rules = blocklist_snapshot(*app.settings);
  ASSERT_EQ(rules.watch.size(), 2u);
  EXPECT_EQ(rules.watch[0].path, "C:\\Games\\game.exe");
  EXPECT_EQ(rules.watch[0].kind, AppRuleKind::Exe);
  EXPECT_EQ(rules.watch[0].policy, WatchPolicy::block_all());
  EXPECT_EQ(rules.watch[1].kind, AppRuleKind::Folder);
  EXPECT_EQ(rules.watch[1].policy, WatchPolicy::allow_only({"US"}, {100}));
  // The written file must parse back to exactly the settings' blocklist.
  EXPECT_EQ(parse_blocklist(file_text("blocklist.json")).value(), rules);
  const auto commands = sent_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands[0].command));
  EXPECT_FALSE(app.change_toast);
  EXPECT_FALSE(app.undo_snapshot);
}

// A path that exists as a directory becomes a folder entry even without a trailing separator.
TEST_F(ConfirmBlockApp, AnExistingDirectoryBecomesAFolderEntry) {
  confirm_block_app(app, dialog(dir.path().string()));
  EXPECT_EQ(blocklist_snapshot(*app.settings).watch.at(0).kind, AppRuleKind::Folder);
}

TEST_F(ConfirmBlockApp, AWatchedPathKeepsItsEntryYetTheFileIsWrittenAndApplied) {
  confirm_block_app(app, dialog("c:\\tools\\app.exe"));
  const Blocklist before = blocklist_snapshot(*app.settings);
  std::filesystem::remove(dir.path() / "blocklist.json");
  // The result is discarded, so the count checked below covers only the second confirm.
  sent_commands();
  // The path differs only in letter case. The existing entry, with its block-all policy, is kept
  // as it was, but the removed file is written again and one command is sent.
  confirm_block_app(app, dialog("C:\\Tools\\App.exe", {"US"}));
  EXPECT_EQ(blocklist_snapshot(*app.settings), before);
  EXPECT_NE(file_text("blocklist.json"), "");
  EXPECT_EQ(sent_commands().size(), 1u);
}

}  // namespace
}  // namespace hm
