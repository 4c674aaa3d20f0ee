// The watch list of the "Watch & Alerts" tab through whole frames: its cards, the policy
// combo, the auto-block switch, snapshots, removal with undo, and adding entries.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/frame_layout.hpp"
#include "dialog_fixture.hpp"
#include "ui/shell/main_layout.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;

// Each test starts on the Watch & Alerts tab; the helpers write entries and alerts straight into
// the settings and alert engine, and the tests then draw frames or click to check the result.
class WatchList : public test::TabFixture {
 protected:
  void SetUp() override { show_tab(MainTab::WatchAlerts); }

  // Reads the rules back from blocklist.json, so checks see what was written to disk; value()
  // throws if parsing yields nothing, which ends the test.
  Blocklist saved_rules() const { return parse_blocklist(file_text("blocklist.json")).value(); }

  void add_entry(std::uint64_t id, std::string path, WatchPolicy policy = WatchPolicy::watch()) {
    WatchEntry e;
    e.id = id;
    e.path = std::move(path);
    e.policy = std::move(policy);
    // Stamped 100 seconds in the past so a test can tell whether an action set updated to
    // utc.now(), as TakeSnapshot and the auto-block test expect.
    e.created = e.updated = UtcTime{utc.now().secs - 100, 0};
    update_blocklist(*app.settings, [&](Blocklist& b) {
      b.watch.push_back(e);
      // The next id is only ever raised, to at least this id: adding 7 and then 8 leaves 8.
      b.watch_next_id = std::max(b.watch_next_id, id);
    });
  }
  // Changes every entry with the given id; an id not in the list changes nothing.
  void change_entry(std::uint64_t id, const std::function<void(WatchEntry&)>& change) {
    update_blocklist(*app.settings, [&](Blocklist& b) {
      for (WatchEntry& e : b.watch)
        if (e.id == id) change(e);
    });
  }
  void add_deviation_alert(std::uint64_t entry, UtcTime at, std::string text = "") {
    Alert a;
    a.ts = at;
    a.kind = AlertKind::WatchDeviation;
    a.exe_path = "C:\\Apps\\tool.exe";
    // An empty text builds the "[watch #N]" prefix that the counting test relies on; an explicit
    // text lets a test pass prefixes such as "[watch #8x]" that must not count.
    a.org = text.empty() ? "[watch #" + std::to_string(entry) + "] new port 8080" : text;
    record_alert(*app.alert_engine->lock(), a);
  }

  // A complete snapshot taken long ago.
  static AppSnapshot frozen(std::set<IpAddr> remotes = {}) {
    AppSnapshot snapshot;
    snapshot.taken_at = UtcTime{1, 0};
    snapshot.countries = {"DE"};
    snapshot.ports = {443};
    // The remotes make the card's "frozen N dests" count: two addresses give "frozen 2 dests",
    // none gives "frozen 0 dests".
    snapshot.remotes = std::move(remotes);
    snapshot.connections_seen = 2;
    return snapshot;
  }

};

TEST_F(WatchList, EachEntryHasACardWithItsPolicySnapshotStateAndButtons) {
  EXPECT_TRUE(has_text(frame(), "Watch list · 0 entries Add exe… Add folder…\n"
                                "No watch entries. Add an exe or folder above."));
  // The games folder exists on disk, and its card is expected to read "folder", as is entry 3,
  // whose path ends in a backslash.
  std::filesystem::create_directory(dir.path() / "games");
  add_entry(1, "C:\\Apps\\tool.exe");
  add_entry(2, (dir.path() / "games").string(), WatchPolicy::block_all());
  add_entry(3, "C:\\Suite\\");
  // With a label set, the card shows the label in place of the path: "folder Office suite".
  change_entry(3, [](WatchEntry& e) {
    e.label = "Office suite";
    e.snapshot = frozen({parse_ip("1.2.3.4").value(), parse_ip("::1").value()});
  });
  const std::string drawn = frame();
  EXPECT_TRUE(has_text(drawn, "Watch list · 3 entries Add exe… Add folder…")) << drawn;
  EXPECT_TRUE(has_text(drawn, "exe C:\\Apps\\tool.exe\nWatch · no snapshot auto-block\n"
                              "Take snapshot Re-snapshot Remove\n"));
  EXPECT_TRUE(has_text(drawn, "folder " + (dir.path() / "games").string() + "\nBlockAll · no snapshot\n"));
  EXPECT_TRUE(has_text(drawn, "folder Office suite\nWatch · frozen 2 dests auto-block\n"));
}

// At the panel's narrowest, a card's state row stays one line while its texts change (the
// deviations of today appear, the countdown runs): "auto-block" keeps its place, and so does the
// card below.
TEST_F(WatchList, AStateRowKeepsItsPlaceAsItsTextsChange) {
  add_entry(1, "C:\\Apps\\tool.exe");
  add_entry(2, "C:\\Apps\\other.exe");
  change_entry(1, [&](WatchEntry& e) {
    e.snapshot = frozen();
    // A learning end 600 seconds ahead keeps a countdown running, so its text changes after the
    // three-second step below.
    e.snapshot->learning_until = UtcTime{utc.now().secs + 600, 0};
  });
  // The narrowest side panel leaves the least room, which is where a state row would most likely
  // wrap.
  app.layout.side_width = SIDE_PANEL_MIN_WIDTH;
  frame();
  auto place = [&](std::string_view label) {
    const auto control = ui.find(label);
    return test::layout_detail::describe(ImRect(control->min, control->max));
  };
  // Positions of entry 1's switch and entry 2's policy combo; an equal pair later means neither
  // the row nor the card below moved.
  auto places = [&] { return std::pair(place("auto-block"), place("##watch-policy-2")); };
  ASSERT_TRUE(ui.has("auto-block") && ui.has("##watch-policy-2"));
  const auto before = places();
  // Within two pixels of entry 1's policy combo top, so the switch sits on the state row itself.
  EXPECT_NEAR(ui.find("auto-block")->min.y, ui.find("##watch-policy-1")->min.y, 2) << "not on the state's line";
  // Twelve deviations today give a two-digit "· 12", widening the row's text.
  for (int i = 0; i < 12; ++i) add_deviation_alert(1, utc.now());
  utc.advance_seconds(3);
  const std::string drawn = frame();
  EXPECT_TRUE(has_text(drawn, "· 12")) << drawn;
  EXPECT_EQ(places(), before) << drawn;
}

TEST_F(WatchList, TodaysDeviationsOfAnEntryAreCounted) {
  add_entry(7, "C:\\Apps\\tool.exe");
  add_entry(8, "C:\\Apps\\other.exe");
  const UtcTime now = utc.now();
  // One day earlier (86,400 seconds): these three deviations fall outside today and are not
  // counted, leaving 2 for entry 7.
  const UtcTime yesterday{now.secs - 86'400, 0};
  for (int i = 0; i < 3; ++i) add_deviation_alert(7, yesterday);
  for (int i = 0; i < 2; ++i) add_deviation_alert(7, now);
  // Neither "#8x" nor ":Label" matches entry 8's prefix, so entry 8 gets no count at all.
  add_deviation_alert(8, now, "[watch #8x] new port 1");
  add_deviation_alert(8, now, "[watch:Label] new port 1");
  const std::string drawn = frame();
  EXPECT_TRUE(has_text(drawn, "Watch · no snapshot · 2 deviations today auto-block")) << drawn;
  EXPECT_EQ(drawn.find("1 deviations today"), std::string::npos);
}

TEST_F(WatchList, TakeSnapshotStartsATenMinuteSnapshot) {
  add_entry(1, "C:\\Apps\\tool.exe");
  frame();
  // Drains the commands sent so far, so the later call returns only those caused by the click.
  sent_commands();
  click("Take snapshot");
  const WatchEntry saved = saved_rules().watch.at(0);
  ASSERT_TRUE(saved.snapshot);
  EXPECT_EQ(saved.snapshot->taken_at, utc.now());
  // 600 seconds is the ten-minute learning window named in the toast.
  EXPECT_EQ(saved.snapshot->learning_until, add_seconds(utc.now(), 600));
  EXPECT_EQ(saved.updated, utc.now());
  EXPECT_EQ(app.change_toast->text, "Snapshot learning started (10 min)");
  const auto commands = sent_commands();
  EXPECT_TRUE(sent<WfpCommand::Apply>(commands));
  EXPECT_FALSE(sent<WfpCommand::SetAppLists>(commands));
  // Taking a snapshot re-applies the rules without setting last_rule_change.
  EXPECT_FALSE(app.last_rule_change);

  EXPECT_TRUE(has_text(frame(), "Watch · learning 10:00 left"));
  // 595 seconds leave 5 of the 600, shown as 0:05; five more reach learning_until, and with no
  // remotes learned the card reads frozen 0 dests.
  utc.advance_seconds(595);
  EXPECT_TRUE(has_text(frame(), "Watch · learning 0:05 left"));
  utc.advance_seconds(5);
  EXPECT_TRUE(has_text(frame(), "Watch · frozen 0 dests"));
}

TEST_F(WatchList, ReSnapshotDropsTheEntrysDeviationBlocksFirst) {
  add_entry(1, "C:\\Apps");
  change_entry(1, [&](WatchEntry& e) { e.snapshot = frozen(); });
  const IpAddr remote = parse_ip("198.51.100.7").value();
  // The lower-case path lies under the entry's "C:\Apps" folder and is dropped; the D: block is
  // outside it and is kept.
  add_deviation_block(*app.watch_engine, "c:\\apps\\tool.exe", remote);
  add_deviation_block(*app.watch_engine, "D:\\Other\\x.exe", remote);
  frame();
  sent_commands();
  click("Re-snapshot");
  const auto commands = sent_commands();
  ASSERT_FALSE(commands.empty());
  // The blocks are reset first, listing only the D: block, and Apply comes last.
  auto* blocks = std::get_if<WfpCommand::SetAlertBlocks>(&commands[0].command);
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(blocks->blocks, (std::vector<AlertBlock>{{"D:\\Other\\x.exe", remote}}));
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands.back().command));
  EXPECT_EQ(saved_rules().watch.at(0).snapshot->learning_until, add_seconds(utc.now(), 600));
  EXPECT_EQ(app.change_toast->text, "Snapshot reset — relearning (10 min)");
}

TEST_F(WatchList, RemoveDeletesTheEntryAndUndoBringsItBackWhole) {
  add_entry(5, "C:\\Apps\\tool.exe");
  change_entry(5, [&](WatchEntry& e) {
    e.auto_block_deviations = true;
    e.snapshot = frozen({parse_ip("1.2.3.4").value()});
  });
  // Copied before removal so undo can be checked against the whole entry, auto-block switch and
  // snapshot included.
  const WatchEntry before = rules().watch.at(0);
  frame();
  click("Remove");
  EXPECT_TRUE(saved_rules().watch.empty());
  EXPECT_EQ(app.change_toast->text, "Watch entry removed");

  // Undo is still offered five seconds after removal on the monotonic clock.
  mono.advance(5s);
  frame();
  click("Undo remove watch entry C:\\Apps\\tool.exe");
  ASSERT_EQ(saved_rules().watch.size(), 1u);
  EXPECT_EQ(saved_rules().watch[0], before);
}

TEST_F(WatchList, ChoosingAnotherPolicyKeepsTheSnapshot) {
  add_entry(4, "C:\\Apps\\tool.exe");
  change_entry(4, [&](WatchEntry& e) { e.snapshot = frozen(); });
  frame();
  click("##watch-policy-4");
  // The combo's list is only placed on its second frame, so one more frame is drawn before
  // clicking an item.
  run_frame();  // the list appears in its place from its second frame
  EXPECT_TRUE(ui.has("AllowOnly"));
  sent_commands();
  click("AllowOnly");
  const WatchEntry saved = saved_rules().watch.at(0);
  // AllowOnly starts with empty country and ASN lists.
  EXPECT_EQ(saved.policy, WatchPolicy::allow_only({}, {}));
  EXPECT_TRUE(saved.snapshot);
  EXPECT_EQ(saved.updated, utc.now());
  EXPECT_TRUE(sent<WfpCommand::Apply>(sent_commands()));
  // The auto-block switch belongs to Watch entries only.
  EXPECT_FALSE(has_text(frame(), "auto-block"));
}

TEST_F(WatchList, TheAutoBlockSwitchIsSaved) {
  add_entry(2, "C:\\Apps\\tool.exe");
  frame();
  click("auto-block");
  EXPECT_TRUE(saved_rules().watch.at(0).auto_block_deviations);
  EXPECT_EQ(saved_rules().watch.at(0).updated, utc.now());
}

TEST_F(WatchList, AddExeWatchesTheChosenProgramOnce) {
  // The next file dialog answers with this path.
  dialogs->choose("/usr/bin/curl");
  click_dialog_button("Add exe…");
  ASSERT_EQ(rules().watch.size(), 1u);
  EXPECT_EQ(rules().watch[0].policy, WatchPolicy::watch());
  EXPECT_EQ(rules().watch[0].kind, AppRuleKind::Exe);
  EXPECT_FALSE(app.change_toast);
  sent_commands();

  // The same path in upper case counts as the program already watched, so no second entry is
  // saved, though Apply is still sent.
  dialogs->choose("/USR/BIN/CURL");
  click_dialog_button("Add exe…");
  EXPECT_EQ(saved_rules().watch.size(), 1u);
  EXPECT_TRUE(sent<WfpCommand::Apply>(sent_commands()));

  dialogs->choose(dir.path().string());
  click_dialog_button("Add folder…");
  // Add folder opens a folder-kind dialog, and the entry it adds has Folder kind.
  EXPECT_EQ(dialogs->asked().back().kind, FileDialogKind::Folder);
  ASSERT_EQ(rules().watch.size(), 2u);
  EXPECT_EQ(rules().watch[1].kind, AppRuleKind::Folder);
}

}  // namespace
}  // namespace hm
