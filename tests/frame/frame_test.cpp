// Whole frames of the main window, run headless against an application object on a temporary
// data folder.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "app/window_placement.hpp"
#include "config/config.hpp"

namespace hm {
namespace {

using test::AppFixture;
using namespace std::chrono_literals;

using Frame = AppFixture;

TEST_F(Frame, AShownWindowIsAskedVisibleInItsFirstFourFramesAHiddenOneHiddenInEvery) {
  for (int i = 0; i < 6; ++i) run_frame();
  EXPECT_EQ(shell.shows, 4);
  EXPECT_EQ(shell.hides, 0);

  app.window_shown = false;
  for (int i = 0; i < 3; ++i) run_frame();
  EXPECT_EQ(shell.hides, 3);
  EXPECT_EQ(shell.shows, 4);
  EXPECT_EQ(shell.last_repaint, 500ms);
}

TEST_F(Frame, AHiddenWindowLaysOutNothingButTakesInItsQueuesAndEndsItsToast) {
  app.window_shown = false;
  app.change_toast = ChangeToast{"Blocked Germany (12 filters)", mono.now()};
  scheduler_tx.send({"Threat feeds", "4 ok, 0 failed"});
  EXPECT_EQ(run_frame(), "");
  EXPECT_EQ(app.status_line, "Threat feeds: 4 ok, 0 failed");
  EXPECT_EQ(shell.last_repaint, 300ms);  // the toast still ends on time

  mono.advance(6s);
  run_frame();
  EXPECT_FALSE(app.change_toast);
  EXPECT_EQ(shell.last_repaint, 500ms);

  // Shown again: the panels are laid out anew, and the frame that shows them follows at once.
  app.window_shown = true;
  run_frame();
  EXPECT_EQ(shell.last_repaint, 0ms);
  EXPECT_NE(run_frame().find("Threat feeds: 4 ok, 0 failed"), std::string::npos);
  EXPECT_EQ(shell.last_repaint, 500ms);
}

TEST_F(Frame, AMovedWindowIsSavedOnceItHasSettled) {
  shell.window.inner = WindowRect{100, 50.5f, 1440, 900};
  run_frame();
  mono.advance(200ms);
  shell.window.inner = WindowRect{120, 60, 1440, 900};  // still moving
  run_frame();
  mono.advance(300ms);
  run_frame();
  EXPECT_FALSE(app.placement);
  EXPECT_EQ(store.writes, 0);

  mono.advance(250ms);
  run_frame();
  const WindowPlacement expected{120, 60, 1440, 900, false};
  ASSERT_TRUE(app.placement);
  EXPECT_EQ(*app.placement, expected);
  EXPECT_EQ(load_config(dir.path() / "config.json").window, expected);
  EXPECT_EQ(store.records.at("harrowmark_window"), R"({"x":120,"y":60,"w":1440,"h":900,"maximized":false})");
  EXPECT_EQ(store.writes, 1);

  // Unchanged from now on: nothing more is written.
  mono.advance(5s);
  run_frame();
  run_frame();
  EXPECT_EQ(store.writes, 1);
}

// Hidden, the window is never asked where it is (on X11 that costs round trips every frame); a
// move not yet settled when it is hidden is saved at once, so the place the user left it is
// kept whatever happens before the window is shown again or the program ends.
TEST_F(Frame, AMoveNotYetSettledIsSavedWhenTheWindowIsHidden) {
  shell.window.inner = WindowRect{100, 50, 1440, 900};
  run_frame();
  mono.advance(1s);
  run_frame();
  ASSERT_EQ(app.placement, (WindowPlacement{100, 50, 1440, 900, false}));

  shell.window.inner = WindowRect{300, 200, 1440, 900};
  mono.advance(100ms);
  run_frame();  // moved, within the settle time
  app.window_shown = false;
  run_frame();
  const WindowPlacement moved{300, 200, 1440, 900, false};
  EXPECT_EQ(app.placement, moved);
  EXPECT_EQ(load_config(dir.path() / "config.json").window, moved);
  EXPECT_EQ(store.records.at("harrowmark_window"), R"({"x":300,"y":200,"w":1440,"h":900,"maximized":false})");
  const int reads = shell.geometry_reads;
  mono.advance(5s);
  for (int i = 0; i < 3; ++i) run_frame();
  EXPECT_EQ(shell.geometry_reads, reads);
  EXPECT_EQ(store.writes, 2);
}

TEST_F(Frame, APlacementStillMovingIsSavedWhenTheWindowCloses) {
  shell.window.inner = WindowRect{10, 20, 1000, 700};
  shell.window.maximized = true;
  run_frame();
  save_settling_placement(app, ctx);
  EXPECT_EQ(app.placement, (WindowPlacement{10, 20, 1000, 700, true}));
  EXPECT_EQ(store.writes, 1);
}

TEST_F(Frame, PlacementIsLeftAloneWhenNotRememberedOrUnknown) {
  shell.window.inner = WindowRect{0, 0, 0, 900};  // minimised: no usable size
  run_frame();
  mono.advance(1s);
  run_frame();
  EXPECT_FALSE(app.placement);

  update_config(*app.settings, [](Config& c) { c.remember_window_position = false; });
  shell.window.inner = WindowRect{5, 5, 1200, 800};
  run_frame();
  mono.advance(1s);
  run_frame();
  EXPECT_FALSE(app.placement);
  EXPECT_TRUE(store.records.empty());
}

TEST_F(Frame, EscapeClearsTheSelectionsAndCtrlFGoesToTheSearchField) {
  app.selected_country = "DE";
  app.pinned_exe = "/usr/bin/curl";
  app.hovered_exe = "/usr/bin/wget";
  app.current_tab = MainTab::Log;
  ui.press_key(test::KEY_ESCAPE);
  run_frame();
  EXPECT_FALSE(app.selected_country);
  EXPECT_FALSE(app.pinned_exe);
  EXPECT_FALSE(app.hovered_exe);
  EXPECT_EQ(app.current_tab, MainTab::Log);

  ui.press_key('F', /*ctrl=*/true);
  run_frame();
  EXPECT_FALSE(app.focus_search);  // taken at once by the Connections tab's filter field
  EXPECT_EQ(app.current_tab, MainTab::Connections);
}

TEST_F(Frame, SchedulerNoticesGoToTheStatusLineAndABalloon) {
  scheduler_tx.send({"Threat feeds", "4 ok, 0 failed"});
  run_frame();
  const std::string drawn = run_frame();
  EXPECT_EQ(app.status_line, "Threat feeds: 4 ok, 0 failed");
  EXPECT_NE(drawn.find("Threat feeds: 4 ok, 0 failed"), std::string::npos) << drawn;
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], std::make_pair(std::string("Threat feeds"), std::string("4 ok, 0 failed")));
}

TEST_F(Frame, AFailedApplyStaysInTheStatusLineUntilAnApplySucceeds) {
  app.wfp.status->record_apply_failure("FwpmTransactionCommit0 failed: 0x80320001");
  run_frame();
  EXPECT_EQ(app.status_line, "WFP: apply failed: FwpmTransactionCommit0 failed: 0x80320001");
  app.status_line = "WFP: paused";  // a later message replaces it as usual
  run_frame();
  EXPECT_EQ(app.status_line, "WFP: paused");

  app.wfp.status->record_apply_failure("FwpmFilterAdd0 failed: 0x80320009");
  run_frame();
  EXPECT_EQ(app.status_line, "WFP: apply failed: FwpmFilterAdd0 failed: 0x80320009");
  app.wfp.status->record_apply_success();
  run_frame();
  EXPECT_EQ(app.status_line, "");
}

TEST_F(Frame, TheSaveHookWritesItsLineAndThePlacementOnlyOnceThereIsOne) {
  save_ui_state(app, store);
  EXPECT_TRUE(store.records.empty());
  app.placement = WindowPlacement{100, 50.5f, 1440, 900, false};
  save_ui_state(app, store);
  EXPECT_EQ(store.records.at("harrowmark_window"), R"({"x":100,"y":50.5,"w":1440,"h":900,"maximized":false})");
  const std::string log = file_text("hide-diag.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  EXPECT_TRUE(log.starts_with(format_utc(utc.now(), "%Y-%m-%dT%H:%M:%SZ") + " "));
}

TEST_F(Frame, TheAutosaveIntervalIsShorterInHiddenTestMode) {
  EXPECT_EQ(app.autosave_interval(), 10s);
  app.hidden_test = true;
  EXPECT_EQ(app.autosave_interval(), 3s);
}

}  // namespace
}  // namespace hm
