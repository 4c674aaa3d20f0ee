/*
 * Tests the tray layer. build_tray_menu turns a TrayStateValues into an eight-item menu.
 * start_tray runs a tray over a FakeTrayHost on its own thread. That tray relays host gestures as
 * TrayCommand values on the handle's commands channel and calls the wake callback given to it. The
 * fake host records each call it gets in a shared HostCalls, so each test checks the start, run
 * and teardown order by waiting for those names. run_tray is also called directly, to read the
 * TrayReady report and its failure codes.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "fake_tray_host.hpp"

namespace hm {
namespace {

using test::FakeTrayHost;
using test::FakeTrayHostSetup;
using test::HostCalls;
using Kind = TrayMenuItem::Kind;

// The three states cover both values of each flag and each baseline mode. Only the three top
// labels change. The baseline item is always disabled (fourth field false) and the entries below
// it are fixed.
TEST(TrayMenu, LabelsAndFlagsFollowTheState) {
  struct Case {
    TrayStateValues state;
    std::string show_hide, pause_resume, baseline;
  };
  const Case cases[] = {
      {{false, false, BaselineMode::Off}, "Show window", "Pause blocking", "Baseline: Off"},
      {{true, false, BaselineMode::Learning}, "Hide window", "Pause blocking", "Baseline: Learning"},
      {{false, true, BaselineMode::Enforcing}, "Show window", "Resume blocking", "Baseline: Enforcing"},
  };
  for (const Case& c : cases) {
    std::vector<TrayMenuItem> expected = {
        {Kind::Command, MENU_SHOW_HIDE, c.show_hide, true},
        {Kind::Command, MENU_PAUSE_RESUME, c.pause_resume, true},
        {Kind::Command, MENU_BASELINE, c.baseline, false},
        {Kind::Separator, 0, "", true},
        {Kind::Command, MENU_OPEN_DATA_FOLDER, "Open data folder", true},
        {Kind::Command, MENU_REMOVE_ALL_AND_EXIT, "Remove all rules and exit", true},
        {Kind::Separator, 0, "", true},
        {Kind::Command, MENU_EXIT, "Exit", true},
    };
    // The streamed labels name the failing case, since the loop itself gives no trace.
    EXPECT_EQ(build_tray_menu(c.state), expected) << c.show_hide << " / " << c.baseline;
  }
}

// Runs a tray over the fake host, plays `gestures`, and gives every command the GUI received
// with how often it was woken.
struct RelayResult {
  std::vector<TrayCommand> commands;
  int wakes = 0;
};

RelayResult relay(std::function<void(TrayEvents&)> gestures) {
  auto calls = std::make_shared<HostCalls>();
  auto wakes = std::make_shared<std::atomic<int>>(0);
  // The wake counter is a shared atomic so the tray side can raise it while the test later reads
  // it.
  std::optional<TrayHandle> tray =
      start_tray(std::make_unique<FakeTrayHost>(FakeTrayHostSetup{.gestures = std::move(gestures)}, calls),
                 [wakes] { ++*wakes; });
  EXPECT_TRUE(tray.has_value());
  // An empty result makes the caller's expectations fail instead of dereferencing an empty
  // optional.
  if (!tray) return {};
  // The fake host records "gestures played" after the gestures return, so every command is in the
  // channel by then. Draining earlier could miss some.
  EXPECT_TRUE(calls->wait_for("gestures played"));
  RelayResult result;
  while (auto command = tray->commands.try_recv()) result.commands.push_back(*command);
  result.wakes = wakes->load();
  // Dropping the handle ends the tray. Waiting for "remove_icon" makes each case's tray finish
  // before the next case starts one.
  tray.reset();
  EXPECT_TRUE(calls->wait_for("remove_icon"));
  return result;
}

TEST(TrayRelay, EachGestureSendsItsCommandsAndWakesTheGui) {
  struct Case {
    const char* what;
    std::function<void(TrayEvents&)> gesture;
    std::vector<TrayCommand> commands;
  };
  using C = TrayCommand;
  // Builds a gesture that picks the menu item with the given id.
  auto choose = [](int id) { return [id](TrayEvents& e) { e.menu_item_chosen(id); }; };
  const Case cases[] = {
      {"left click", [](TrayEvents& e) { e.activated(); }, {C::Toggle}},
      {"show/hide", choose(MENU_SHOW_HIDE), {C::Toggle}},
      // Every other command first brings the window up, then acts.
      {"pause", choose(MENU_PAUSE_RESUME), {C::Shown, C::TogglePause}},
      {"baseline", choose(MENU_BASELINE), {}},
      {"data folder", choose(MENU_OPEN_DATA_FOLDER), {C::Shown, C::OpenDataFolder}},
      {"remove all", choose(MENU_REMOVE_ALL_AND_EXIT), {C::Shown, C::RemoveAllRulesAndExit}},
      {"exit", choose(MENU_EXIT), {C::Shown, C::Exit}},
      {"unknown id", choose(150), {}},
  };
  for (const Case& c : cases) {
    RelayResult result = relay(c.gesture);
    EXPECT_EQ(result.commands, c.commands) << c.what;
    // A gesture wakes the GUI once even when it sends two commands (Shown, then the action). The
    // baseline item and unknown id 150 send nothing and wake nothing.
    EXPECT_EQ(result.wakes, c.commands.empty() ? 0 : 1) << c.what;
  }
}

// At the end of the desktop session the program ends as on "Exit", and the tray does not answer
// the system (which may then end the process) before the GUI side has let go of it.
TEST(TrayRelay, TheEndOfTheSessionSendsExitAndWaitsForTheGuiToLetGo) {
  auto calls = std::make_shared<HostCalls>();
  // No wake callback is given; the test reads the channel directly.
  std::optional<TrayHandle> tray = start_tray(
      std::make_unique<FakeTrayHost>(FakeTrayHostSetup{.gestures = [](TrayEvents& e) { e.session_ending(); }}, calls),
      {});
  ASSERT_TRUE(tray);
  // recv_for blocks up to 60 s for the Exit the tray sends while it is still inside
  // session_ending.
  EXPECT_EQ(tray->commands.recv_for(std::chrono::seconds(60)), TrayCommand::Exit);
  // Exactly one command: session end does not send Shown first, unlike the menu's Exit.
  EXPECT_FALSE(tray->commands.try_recv().has_value());
  const std::vector<std::string> before = calls->list();
  // The host records "gestures played" only once session_ending returns. Its absence shows the
  // tray is still holding back its answer to the system.
  EXPECT_EQ(std::count(before.begin(), before.end(), "gestures played"), 0) << "answered before the exit work";
  // Dropping the handle is the GUI letting go. Only after this does the gesture return and the
  // icon get removed.
  tray.reset();
  EXPECT_TRUE(calls->wait_for("gestures played"));
  EXPECT_TRUE(calls->wait_for("remove_icon"));
}

TEST(TrayRelay, MenuIsBuiltFromTheStateWhenAsked) {
  auto calls = std::make_shared<HostCalls>();
  auto menus = std::make_shared<std::vector<std::vector<TrayMenuItem>>>();
  auto asked = std::make_shared<test::Gate>();
  std::optional<TrayHandle> tray = start_tray(std::make_unique<FakeTrayHost>(
                                                  FakeTrayHostSetup{.gestures =
                                                                        [menus, asked](TrayEvents& e) {
                                                                          // The gesture builds the menu, then blocks at the
                                                                          // gate until the test has written new state, then
                                                                          // builds it again.
                                                                          menus->push_back(e.build_menu());
                                                                          asked->pass();
                                                                          menus->push_back(e.build_menu());
                                                                        }},
                                                  calls),
                                              {});
  ASSERT_TRUE(tray);
  // Once "run_until_quit" is recorded, the tray is in its loop and the gesture is waiting at the
  // gate.
  ASSERT_TRUE(calls->wait_for("run_until_quit"));
  TrayStateValues later{true, true, BaselineMode::Learning};
  // The state is written before the gate opens, so the second build must see it.
  tray->state->write(later);
  asked->open();
  tray.reset();
  ASSERT_TRUE(calls->wait_for("remove_icon"));
  ASSERT_EQ(menus->size(), 2u);
  // The second menu follows the state written after start, so build_menu reads the shared
  // TrayState at the moment it is asked.
  EXPECT_EQ(menus->back(), build_tray_menu(later));
}

TEST(TrayStart, FailuresAreReportedWithTheirCodes) {
  struct Case {
    FakeTrayHostSetup setup;
    TrayFailure failure;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{.window_fails = true}, TrayFailure::WindowNotCreated, {"create_window"}},
      {{.icon_fails = true}, TrayFailure::IconNotAdded, {"create_window", "add_icon Harrowmark"}},
  };
  for (const Case& c : cases) {
    auto calls = std::make_shared<HostCalls>();
    auto [command_tx, command_rx] = make_channel<TrayCommand>();
    auto [ready_tx, ready_rx] = make_channel<TrayReady>();
    // Called on the test thread, run_tray returns once creation fails and leaves its report in the
    // ready channel.
    run_tray(std::make_unique<FakeTrayHost>(c.setup, calls), std::move(command_tx), std::make_shared<TrayState>(),
             std::move(ready_tx), {});
    std::optional<TrayReady> ready = ready_rx.try_recv();
    // A report is present and converts to false, which marks a failure; error() then holds the
    // code.
    ASSERT_TRUE(ready && !*ready);
    EXPECT_EQ(static_cast<int>(ready->error()), static_cast<int>(c.failure));
    // The recorded calls stop at the step that failed.
    EXPECT_EQ(calls->list(), c.calls);
    // The tray dropped its command sender, so the GUI side sees the channel disconnected.
    EXPECT_TRUE(command_rx.disconnected());

    // Through start_tray the same failures come back as an empty optional.
    EXPECT_FALSE(start_tray(std::make_unique<FakeTrayHost>(c.setup, std::make_shared<HostCalls>()), {}));
  }
}

TEST(TrayStart, DroppingTheHandleRemovesTheIconAndEndsTheThread) {
  auto calls = std::make_shared<HostCalls>();
  std::optional<TrayHandle> tray = start_tray(std::make_unique<FakeTrayHost>(FakeTrayHostSetup{}, calls), {});
  ASSERT_TRUE(tray);
  ASSERT_TRUE(calls->wait_for("run_until_quit"));
  // The raw pointer reads the fake window's quit flag. keep holds a shared reference so the window
  // outlives both handles.
  auto* window = static_cast<test::FakeTrayWindow*>(tray->window.get());
  std::shared_ptr<TrayWindow> keep = tray->window;

  // Moving the handle (into the application object) must not end the tray.
  std::optional<TrayHandle> moved(std::move(tray));
  // Resetting the moved-from optional must not ask the loop to quit.
  tray.reset();
  EXPECT_FALSE(window->quit_requested());

  // Dropping the last live handle asks the loop to quit, which then removes the icon.
  moved.reset();
  EXPECT_TRUE(window->quit_requested());
  ASSERT_TRUE(calls->wait_for("remove_icon"));
  EXPECT_EQ(calls->list(), (std::vector<std::string>{"create_window", "add_icon Harrowmark", "run_until_quit", "gestures played",
                                                     "remove_icon"}));
}

TEST(TrayStart, ATrayThatAnswersAfterStartUpGaveUpRemovesItsIcon) {
  auto calls = std::make_shared<HostCalls>();
  auto gate = std::make_shared<test::Gate>();
  std::optional<TrayHandle> tray = start_tray(
      std::make_unique<FakeTrayHost>(FakeTrayHostSetup{.add_icon_gate = gate}, calls), {}, std::chrono::milliseconds(20));
  EXPECT_FALSE(tray);
  // Once add_icon finishes, the tray finds nobody waiting for it and removes the icon it just
  // added.
  gate->open();
  EXPECT_TRUE(calls->wait_for("remove_icon"));
}

TEST(TrayStart, NoLoopWhenNobodyWaitsForTheReport) {
  auto calls = std::make_shared<HostCalls>();
  auto [command_tx, command_rx] = make_channel<TrayCommand>();
  // Only the sender is kept; the receiver is dropped at once, so the ready report has no reader.
  Sender<TrayReady> orphaned = make_channel<TrayReady>().first;
  run_tray(std::make_unique<FakeTrayHost>(FakeTrayHostSetup{}, calls), std::move(command_tx),
           std::make_shared<TrayState>(), std::move(orphaned), {});
  // No "run_until_quit": with nobody to report to, the tray removes its icon and returns without
  // running its loop.
  EXPECT_EQ(calls->list(), (std::vector<std::string>{"create_window", "add_icon Harrowmark", "remove_icon"}));
}

}  // namespace
}  // namespace hm
