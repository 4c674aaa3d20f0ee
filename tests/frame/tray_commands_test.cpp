// The notification-area icon's commands and the close of the window, as the frame handles them.
#include <gtest/gtest.h>

#include <thread>

#include "../support/app_fixture.hpp"
#include "../support/recording_launcher.hpp"
#include "app/app_lists.hpp"
#include "app/window_placement.hpp"
#include "config/config.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "wfp/filter_removal.hpp"

namespace hm {
namespace {

class CountingWindow final : public TrayWindow {
 public:
  void post_quit() override { ++quits; }
  int quits = 0;
};

class TrayFrame : public test::AppFixture {
 protected:
  TrayFrame() {
    auto [sender, receiver] = make_channel<TrayCommand>();
    tray_tx = std::move(sender);
    app.tray.emplace(std::move(receiver), std::make_shared<TrayState>(), window);
    app.platform.launcher = launcher;
  }
  void send(TrayCommand command) { tray_tx.send(command); }

  std::shared_ptr<CountingWindow> window = std::make_shared<CountingWindow>();
  std::shared_ptr<test::RecordingLauncher> launcher = std::make_shared<test::RecordingLauncher>();
  Sender<TrayCommand> tray_tx;
};

TEST_F(TrayFrame, ShowingHidingAndToggling) {
  app.visible_resends = 0;
  send(TrayCommand::Toggle);
  run_frame();
  EXPECT_FALSE(app.window_shown);
  EXPECT_EQ(shell.hides, 2);  // the command, then the frame's visibility step

  send(TrayCommand::Toggle);
  run_frame();
  EXPECT_TRUE(app.window_shown);
  EXPECT_EQ(shell.shows, 1);
  EXPECT_EQ(shell.focuses, 1);

  send(TrayCommand::Hidden);
  send(TrayCommand::Shown);
  run_frame();
  EXPECT_TRUE(app.window_shown);
  EXPECT_EQ(shell.focuses, 2);
}

// Another start on the data folder asks for the window: a hidden one is shown and focused, as
// the icon's items show it, also without an icon.
TEST_F(TrayFrame, AnotherStartsRequestShowsTheWindowAsTheIconDoes) {
  app.visible_resends = 0;
  send(TrayCommand::Hidden);
  run_frame();
  ASSERT_FALSE(app.window_shown);
  show_tx.send(ShowWindowRequest{});
  run_frame();
  EXPECT_TRUE(app.window_shown);
  EXPECT_EQ(shell.shows, 1);
  EXPECT_EQ(shell.focuses, 1);
  app.tray.reset();
  app.window_shown = false;
  show_tx.send(ShowWindowRequest{});
  run_frame();
  EXPECT_TRUE(app.window_shown);
  EXPECT_EQ(shell.focuses, 2);
}

TEST_F(TrayFrame, TwoPauseTogglesBeforeTheWorkerRunsSendTheSameCommand) {
  send(TrayCommand::TogglePause);
  send(TrayCommand::TogglePause);
  run_frame();
  EXPECT_EQ(sent_command_kinds(), (std::vector<std::string>{"Pause", "Pause"}));
  EXPECT_EQ(app.status_line, "WFP: paused");

  app.wfp.status->paused = true;
  send(TrayCommand::TogglePause);
  run_frame();
  EXPECT_EQ(sent_command_kinds(), std::vector<std::string>{"Resume"});
  EXPECT_EQ(app.status_line, "WFP: resuming");
}

TEST_F(TrayFrame, TheTrayStateFollowsTheWindowThePauseAndTheBaselineMode) {
  app.wfp.status->paused = true;
  update_config(*app.settings, [](Config& c) { c.baseline.mode = BaselineMode::Learning; });
  app.window_shown = false;
  run_frame();
  const TrayStateValues state = app.tray->state->read();
  EXPECT_FALSE(state.window_visible);
  EXPECT_TRUE(state.paused);
  EXPECT_EQ(state.baseline_mode, BaselineMode::Learning);
}

TEST_F(TrayFrame, OpenDataFolderShowsTheAbsoluteDataFolder) {
  send(TrayCommand::OpenDataFolder);
  run_frame();
  ASSERT_EQ(launcher->started.size(), 1u);
  EXPECT_EQ(launcher->started[0], (std::vector<std::string>{test::system_opener(), dir.path().string()}));
}

// Moved, then hidden from the icon before the move settled, then "Exit" from the icon: the place
// the window was hidden at is saved, whether or not a frame saw the move before, and whatever
// the window system reports for the window shown again on its way out.
TEST_F(TrayFrame, WhereTheWindowWasHiddenIsSavedThoughItsMoveHadNotSettled) {
  using namespace std::chrono_literals;
  shell.window.inner = WindowRect{100, 50, 1440, 900};
  run_frame();
  mono.advance(1s);
  run_frame();
  ASSERT_EQ(app.placement, (WindowPlacement{100, 50, 1440, 900, false}));
  for (const bool seen_before_hiding : {true, false}) {
    const WindowPlacement moved = seen_before_hiding ? WindowPlacement{300, 200, 1440, 900, false}
                                                     : WindowPlacement{500, 400, 1200, 800, false};
    shell.window.inner = WindowRect{moved.x, moved.y, moved.w, moved.h};
    if (seen_before_hiding) run_frame();
    mono.advance(100ms);
    send(TrayCommand::Toggle);
    run_frame();
    EXPECT_FALSE(app.window_shown);
    EXPECT_EQ(load_config(dir.path() / "config.json").window, moved) << seen_before_hiding;

    shell.window.inner = WindowRect{100, 50, 1440, 900};
    send(TrayCommand::Shown);
    send(TrayCommand::Exit);
    run_frame();
    save_settling_placement(app, ctx);  // as the GUI loop does once the window has closed
    EXPECT_EQ(load_config(dir.path() / "config.json").window, moved) << seen_before_hiding;
    app.exit_requested = false;
  }
}

TEST_F(TrayFrame, ExitClosesEvenWhenClosingWouldOnlyHide) {
  send(TrayCommand::Exit);
  shell.user_asked_close = false;
  run_frame();
  EXPECT_TRUE(app.exit_requested);
  EXPECT_EQ(shell.closes, 1);
  shell.user_asked_close = true;  // the close that follows is not diverted
  run_frame();
  EXPECT_EQ(shell.cancels, 0);
}

TEST_F(TrayFrame, RemoveAllRulesAndExitEmptiesTheEngineOfOurFilters) {
  auto engine = std::make_shared<WfpEngineSim>(dir.path() / "wfp-store");
  app.platform.wfp_api = engine;
  send(TrayCommand::RemoveAllRulesAndExit);
  run_frame();
  EXPECT_EQ(app.status_line, "Removed 0 persistent filters");
  EXPECT_TRUE(app.exit_requested);
  EXPECT_EQ(shell.closes, 1);
}

// In persistent mode with a real worker: the exit frame also brings a new member of a folder
// rule, whose lists and apply must not reach the worker after the removal.
TEST_F(TrayFrame, RemoveAllRulesAndExitLeavesNoPersistentFilterBehind) {
  auto engine = std::make_shared<WfpEngineSim>(dir.path() / "wfp-store");
  app.platform.wfp_api = engine;
  const std::filesystem::path folder = dir.path() / "apps";
  std::filesystem::create_directory(folder);
  make_program(folder / "tool");
  make_program(dir.path() / "blocked");
  update_blocklist(*app.settings, [&](Blocklist& b) {
    b.blocked_apps.push_back(AppBlock{(dir.path() / "blocked").string(), {}, {}, AppRuleKind::Exe});
    b.blocked_apps.push_back(AppBlock{folder.string(), {}, {}, AppRuleKind::Folder});
  });
  std::thread worker(run_wfp_worker, std::move(wfp_rx), std::move(block_tx), app.wfp.status,
                     WfpWorkerSetup{engine, app.platform.fs, dir.path() / "wfp-diag.log", true});
  request_apply(app);
  sync_app_lists(app);
  while (app.wfp.status->filter_count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(engine->stored_filters().empty());

  Connection member;
  member.pid = 7;
  member.exe_path = (folder / "tool").string();
  member.process_name = "tool";
  member.remote_addr = *parse_ip("1.2.3.4");
  member.remote_port = 443;
  monitor_tx.send(NewConn{member});
  send(TrayCommand::RemoveAllRulesAndExit);
  run_frame();
  EXPECT_TRUE(app.exit_requested);
  EXPECT_TRUE(app.status_line.starts_with("Removed ")) << app.status_line;

  app.wfp.commands = Sender<WfpCommand>();  // the worker ends once its last command sender is gone
  worker.join();
  EXPECT_TRUE(engine->stored_filters().empty());
}

TEST_F(TrayFrame, ClosingHidesWhileTheIconRunsAndMinimizeToTrayIsOn) {
  shell.user_asked_close = true;
  run_frame();
  EXPECT_EQ(shell.cancels, 1);
  EXPECT_FALSE(app.window_shown);

  update_config(*app.settings, [](Config& c) { c.minimize_to_tray = false; });
  run_frame();
  EXPECT_EQ(shell.cancels, 1);
}

TEST_F(TrayFrame, WithoutAnIconAClosesAlwaysEndsTheProgram) {
  app.tray.reset();
  EXPECT_EQ(window->quits, 1);  // releasing the handle ends the tray
  shell.user_asked_close = true;
  run_frame();
  EXPECT_EQ(shell.cancels, 0);
  EXPECT_TRUE(app.window_shown);
}

}  // namespace
}  // namespace hm
