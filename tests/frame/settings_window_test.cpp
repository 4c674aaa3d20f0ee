// The Settings window through whole frames: its sections and texts, the preferences it stores
// at once, and the requests the frame carries out after it.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "../support/frame_helpers.hpp"
#include "../support/scripted_scheduler.hpp"
#include "../wfp/wfp_fixture.hpp"

namespace hm {
namespace {

using test::drew;

// SetUp gives the window a scripted scheduler and a fixed path for its own executable, opens
// Settings and runs one frame, so the widgets exist before the first click.
class SettingsWindow : public test::AppFixture {
 protected:
  void SetUp() override {
    app.platform.logon_task = scheduler;
    app.platform.executable_path = [] { return std::filesystem::path("/opt/harrowmark/harrowmark"); };
    app.show_settings = true;
    run_frame();
  }
  // Loads config.json from the fixture's directory, so checks see what each change wrote to disk.
  Config stored() const { return load_config(dir.path() / "config.json"); }
  // Opens a combo box and clicks one of its entries.
  void choose(const char* combo, const std::string& entry) {
    run_frame();  // a list closed in the last frame takes one more to go
    click(combo);
    run_frame();  // the list is laid out in the frame after it opens
    click(entry);
  }

  std::shared_ptr<test::ScriptedScheduler> scheduler = std::make_shared<test::ScriptedScheduler>();
};

// one_line joins the drawn text so the whole window can be matched as one sequence, which pins the
// order of sections and labels. The hover checks look only for a part of each text, e.g. "DB-IP".
TEST_F(SettingsWindow, SectionsLabelsAndHoverTextsInOrder) {
  const std::string drawn = test::one_line(run_frame());
  const std::string expected =
      "Settings Window Minimise to tray on close Start with Windows Remember window position "
      "Open on monitor Default (primary / saved) Refresh Firewall rules Mode: Dynamic Persistent "
      "Remove all rules and exit Updates Check for Lokar updates monthly Refresh threat lists daily "
      "Both toggles are off by default; manual Update buttons in the toolbar remain available. "
      "Allowlist Allowlist mode (block everything, permit only listed apps) Baseline Learning duration (days) 7 "
      "New app Block + notify New country Notify only New ASN Block + notify New port Ignore";
  EXPECT_NE(drawn.find(expected), std::string::npos) << drawn;

  const std::pair<const char*, const char*> hovers[] = {
      {"Start with Windows",
       "Registers a scheduled task on logon with HIGHEST runlevel so the exe can auto-elevate silently. Removes the "
       "task when the toggle is turned off."},
      {"Remember window position",
       "Save the window's position, size and maximised state across restarts. Off = always centre on the chosen "
       "monitor."},
      {"Refresh", "Re-enumerate displays."},
      {"Dynamic", "Filters are removed when the app exits. Safe default — a crash leaves nothing behind."},
      {"Persistent", "Filters survive reboots and exits. You must use \"Remove all rules\" to clean them up."},
      {"Check for Lokar updates monthly", "DB-IP"},
      {"Refresh threat lists daily", "Spamhaus"},
  };
  for (const auto& [label, hover] : hovers) EXPECT_TRUE(drew(test::drawn_while_hovering(*this, label), hover)) << label;
}

// Each switch is named by its label and its Config member. A single click flips the value both on
// disk and in the settings held in memory.
TEST_F(SettingsWindow, PlainSwitchesAreStoredAsTheyAreToggled) {
  const std::pair<const char*, bool Config::*> switches[] = {
      {"Minimise to tray on close", &Config::minimize_to_tray},
      {"Remember window position", &Config::remember_window_position},
      {"Check for Lokar updates monthly", &Config::auto_lokar_monthly},
      {"Refresh threat lists daily", &Config::auto_feeds_daily},
  };
  for (const auto& [label, field] : switches) {
    // The value before the click is read from disk, so the test does not depend on defaults.
    const bool before = stored().*field;
    click(label);
    EXPECT_EQ(stored().*field, !before) << label;
    EXPECT_EQ(config_snapshot(*app.settings).*field, !before) << label;
  }
}

// Drawing the window is enough to bring 45 down to 30 and write 30 back to config.json.
TEST_F(SettingsWindow, LearningDaysAboveTheLimitAreShownAndStoredAsThirty) {
  update_config(*app.settings, [](Config& c) { c.baseline.learn_days = 45; });
  EXPECT_TRUE(drew(run_frame(), "Learning duration (days) 30"));
  EXPECT_EQ(stored().baseline.learn_days, 30u);
}

// Choosing an entry in the New ASN combo changes only policy_new_asn; every other baseline field
// compares equal.
TEST_F(SettingsWindow, APolicyChoiceChangesOnlyItsKind) {
  const BaselineCfg before = config_snapshot(*app.settings).baseline;
  choose("##policy-New ASN", "Ignore");
  BaselineCfg expected = before;
  expected.policy_new_asn = PolicyAction::Ignore;
  EXPECT_EQ(stored().baseline, expected);
  EXPECT_TRUE(drew(run_frame(), "New ASN Ignore New port"));
}

// A 1920x1080 monitor whose left edge is at left; it lies in the index order the window is given.
MonitorInfo monitor(std::uint32_t index, std::string name, bool primary, std::int32_t left = 0) {
  return {std::move(name), {}, {left, 0, left + 1920, 1080}, index, primary};
}

// The label's number is the index plus one. An unknown name or an out-of-range index (7) falls
// back to the primary monitor. With no monitors, or nothing stored, the default entry is shown.
TEST_F(SettingsWindow, TheMonitorShownFollowsTheStoredNameThenIndexThenThePrimary) {
  struct Case {
    std::vector<MonitorInfo> monitors;
    std::optional<std::string> name;
    std::optional<std::uint32_t> index;
    const char* shown;
  };
  const std::vector<MonitorInfo> two{monitor(0, "DP-1", true), monitor(1, "HDMI-1", false, 1920)};
  const Case cases[] = {
      {{}, "DP-1", 0, "Default (primary / saved)"},
      {two, std::nullopt, std::nullopt, "Default (primary / saved)"},
      // The drawn text shows the two blanks after the name as one.
      {two, "hdmi-1", 0, "#2 HDMI-1 1920x1080"},  // the name wins over the index
      {two, "VGA-9", std::nullopt, "#1 DP-1 1920x1080 (primary)"},
      {two, std::nullopt, 7, "#1 DP-1 1920x1080 (primary)"},
      {two, std::nullopt, 1, "#2 HDMI-1 1920x1080"},
  };
  for (const Case& c : cases) {
    app.monitors = c.monitors;
    update_config(*app.settings, [&](Config& config) {
      config.preferred_monitor_name = c.name;
      config.preferred_monitor_index = c.index;
    });
    const std::string drawn = run_frame();
    EXPECT_TRUE(drew(drawn, std::string("Open on monitor ") + c.shown + " Refresh")) << c.shown << "\n" << drawn;
  }
}

// Refresh replaces app.monitors with what list_monitors returns. Choosing a monitor stores both
// its index and its name, and choosing Default clears both.
TEST_F(SettingsWindow, ChoosingAMonitorStoresItsIndexAndNameAndRefreshListsThemAgain) {
  app.monitors = {monitor(0, "DP-1", true)};
  app.platform.list_monitors = [] {
    return std::vector<MonitorInfo>{monitor(0, "DP-1", true), monitor(1, "HDMI-1", false, 1920)};
  };
  click("Refresh");
  ASSERT_EQ(app.monitors.size(), 2u);
  // The combo entry is matched with the two blanks it has before the size.
  choose("##monitor", "#2 HDMI-1  1920x1080");
  EXPECT_EQ(stored().preferred_monitor_index, 1u);
  EXPECT_EQ(stored().preferred_monitor_name, "HDMI-1");
  choose("##monitor", "Default (primary / saved)");
  EXPECT_EQ(stored().preferred_monitor_index, std::nullopt);
  EXPECT_EQ(stored().preferred_monitor_name, std::nullopt);
}

// Persistent only opens a confirmation and stores nothing until confirmed; Cancel closes it.
// Dynamic is stored at once. Neither choice sends a command, because the filter mode changes at
// the next start.
TEST_F(SettingsWindow, PersistentIsOnlyAskedForWhileDynamicTakesEffectAtOnce) {
  click("Persistent");
  EXPECT_TRUE(app.confirm_persistent);
  EXPECT_FALSE(stored().persistent_rules);
  EXPECT_TRUE(drew(run_frame(), "Enable persistent mode?"));
  click("Cancel");
  EXPECT_FALSE(app.confirm_persistent);
  EXPECT_FALSE(config_snapshot(*app.settings).persistent_rules);

  click("Persistent");
  click("Enable persistent mode");
  EXPECT_TRUE(stored().persistent_rules);
  EXPECT_EQ(app.status_line, "Persistent mode enabled — restart to apply");

  click("Dynamic");
  EXPECT_FALSE(app.confirm_persistent);
  EXPECT_FALSE(stored().persistent_rules);
  EXPECT_EQ(app.status_line, "Persistent mode disabled — restart to apply");
  EXPECT_TRUE(sent_commands().empty());  // the filter mode changes at the next start only
}

// Turning allowlist mode on waits for confirmation, while turning it off is stored at once and
// sends one Apply with allowlist false.
TEST_F(SettingsWindow, AllowlistModeIsAskedForButTurnedOffAtOnce) {
  click("Allowlist mode (block everything, permit only listed apps)");
  EXPECT_TRUE(app.confirm_allowlist);
  EXPECT_FALSE(stored().allowlist_mode);
  EXPECT_TRUE(sent_commands().empty());

  // The confirmation is skipped by setting the mode directly, so the click that follows turns it
  // off.
  app.confirm_allowlist = false;
  update_config(*app.settings, [](Config& c) { c.allowlist_mode = true; });
  run_frame();
  click("Allowlist mode (block everything, permit only listed apps)");
  EXPECT_FALSE(app.confirm_allowlist);
  EXPECT_FALSE(stored().allowlist_mode);
  const auto commands = sent_commands();
  ASSERT_EQ(commands.size(), 1u);
  const auto* apply = std::get_if<WfpCommand::Apply>(&commands[0].command);
  ASSERT_TRUE(apply);
  EXPECT_FALSE(apply->allowlist);
}

// The simulated engine starts with 2 persistent filters left in its store. Removal reports their
// number, requests exit and closes the shell once, even though minimize_to_tray is on.
TEST_F(SettingsWindow, RemoveAllRulesAndExitClosesForGoodEvenWhenClosingHides) {
  auto engine = std::make_shared<WfpEngineSim>(dir.path() / "wfp-store");
  testing::leave_persistent_filters(*engine, 2);
  app.platform.wfp_api = engine;
  update_config(*app.settings, [](Config& c) { c.minimize_to_tray = true; });
  click("Remove all rules and exit");
  EXPECT_EQ(app.status_line, "Removed 2 persistent filters");
  EXPECT_TRUE(app.exit_requested);
  EXPECT_EQ(shell.closes, 1);

  // With no WFP interface, the action still reports a count of 0 and says why.
  app.platform.wfp_api = nullptr;
  click("Remove all rules and exit");
  EXPECT_EQ(app.status_line, "Removed 0 persistent filters (WFP not supported on this platform)");
}

// After code 5 the setting stays off. On success it is stored, and the scheduler's created list
// holds both attempts, the failed one first. The task is named "Harrowmark", runs the executable
// path with "--minimized", and a third click removes it by that name.
TEST_F(SettingsWindow, StartWithWindowsChangesOnlyWhenTheLogonTaskCommandSucceeds) {
  scheduler->outcome = 5;
  click("Start with Windows");
  EXPECT_EQ(app.status_line, "schtasks install failed: schtasks /Create returned code 5");
  EXPECT_FALSE(stored().start_with_windows);

  scheduler->outcome = 0;
  click("Start with Windows");
  EXPECT_EQ(app.status_line, "Scheduled logon task created");
  EXPECT_TRUE(stored().start_with_windows);
  ASSERT_EQ(scheduler->created.size(), 2u);
  EXPECT_EQ(scheduler->created[1].name, "Harrowmark");
  EXPECT_EQ(scheduler->created[1].executable, "/opt/harrowmark/harrowmark");
  EXPECT_EQ(scheduler->created[1].arguments, std::vector<std::string>{"--minimized"});

  click("Start with Windows");
  EXPECT_EQ(scheduler->removed, std::vector<std::string>{"Harrowmark"});
  EXPECT_EQ(app.status_line, "Scheduled logon task removed");
  EXPECT_FALSE(stored().start_with_windows);
}

}  // namespace
}  // namespace hm
