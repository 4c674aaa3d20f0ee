// The change toast and its undo button, through whole frames.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "app/undo.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;
using Undo = test::AppFixture;

TEST_F(Undo, TheButtonRestoresTheRuleSetAsItWasBeforeTheLastChange) {
  // FR is blocked before the snapshot, so the snapshot and the saved file both hold FR alone.
  toggle_country_block(*app.settings, "FR");
  const std::string before = file_text("blocklist.json");
  take_undo_snapshot(app, "Undo block");
  toggle_country_block(*app.settings, "DE");
  // The change toast takes this text, and the undo button takes the snapshot's label.
  note_rule_change(app, "Blocked DE");

  std::string drawn = run_frame();
  drawn = run_frame();
  EXPECT_NE(drawn.find("Blocked DE Undo block"), std::string::npos) << drawn;
  // While the toast is up the frame asks for a repaint every 300 ms; once it has gone, the
  // interval is 500 ms.
  EXPECT_EQ(shell.last_repaint, 300ms);

  // 5.9 s is still inside the toast's six seconds, so the button can still be clicked.
  mono.advance(5900ms);
  drawn = click("Undo block");
  // Undo writes back the file exactly as it was saved before the change, then sends an Apply.
  EXPECT_EQ(file_text("blocklist.json"), before);
  EXPECT_EQ(blocklist_snapshot(*app.settings).countries, std::vector<std::string>{"FR"});
  EXPECT_EQ(app.change_toast->text, "Undone");
  // After undoing, both the label and the snapshot are gone, so the next frame shows the "Undone"
  // toast without an undo button.
  EXPECT_FALSE(app.undo_label);
  EXPECT_FALSE(app.undo_snapshot);
  EXPECT_EQ(sent_command_kinds().back(), "Apply");

  drawn = run_frame();
  EXPECT_NE(drawn.find("Undone"), std::string::npos);
  EXPECT_FALSE(ui.has("Undo block"));
}

TEST_F(Undo, TheToastTheSnapshotAndTheLabelGoTogetherAtSixWholeSeconds) {
  take_undo_snapshot(app, "Undo clear all");
  note_rule_change(app, "Cleared blocklist");
  // At 5999 ms everything is still there; one more millisecond reaches six seconds and the toast,
  // the snapshot and the label all go in the same frame.
  mono.advance(5999ms);
  run_frame();
  EXPECT_TRUE(app.change_toast);
  mono.advance(1ms);
  const std::string drawn = run_frame();
  EXPECT_FALSE(app.change_toast);
  EXPECT_FALSE(app.undo_snapshot);
  EXPECT_FALSE(app.undo_label);
  EXPECT_EQ(drawn.find("Cleared blocklist"), std::string::npos);
  EXPECT_EQ(shell.last_repaint, 500ms);
}

TEST_F(Undo, ARestoredFolderRuleIsEnforcedAtOnce) {
  const std::string folder = (dir.path() / "apps").string();
  std::filesystem::create_directory(folder);
  make_program(folder + "/tool");
  update_blocklist(*app.settings, [&](Blocklist& b) { b.blocked_apps.push_back({folder, {}, {}, AppRuleKind::Folder}); });
  take_undo_snapshot(app, "Undo clear all");
  update_blocklist(*app.settings, [](Blocklist& b) { b.blocked_apps.clear(); });
  // Rescanning after the rule was cleared empties the folder members, so any member found
  // afterwards comes from the undo.
  rescan_folder_rules(app.folder_rules, blocklist_snapshot(*app.settings), *app.platform.fs);

  // Undo rescans the restored folder rule itself and sends the new app lists before the Apply,
  // without waiting for a frame.
  undo_last_change(app);
  EXPECT_EQ(app.folder_rules.folder_members.size(), 1u);
  EXPECT_EQ(sent_command_kinds(), (std::vector<std::string>{"SetAppLists", "Apply"}));
}

}  // namespace
}  // namespace hm
