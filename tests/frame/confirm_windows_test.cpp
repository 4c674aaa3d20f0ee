// The confirmation windows through whole frames: their texts and what confirming, cancelling
// and closing them do.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "../support/frame_helpers.hpp"
#include "../wfp/wfp_fixture.hpp"
#include "app/undo.hpp"
#include "app/window_actions.hpp"
#include "config/rule_set_loading.hpp"
#include "config/watch_entry.hpp"
#include "wfp/filter_removal.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;
using test::drew;
using test::one_line;

const std::vector<std::string> SYSTEM_PATHS = {
    "C:\\Windows\\System32\\svchost.exe", "C:\\Windows\\System32\\lsass.exe", "C:\\Windows\\System32\\wininit.exe",
    "C:\\Windows\\System32\\services.exe"};

class ConfirmWindows : public test::AppFixture {
 protected:
  ConfirmWindows() {
    // A fixed path for the program itself, so the allowlist confirmation lists it first, ahead of
    // the system services, as the drawn text in the first test shows.
    app.platform.executable_path = [] { return std::filesystem::path("/opt/harrowmark/harrowmark"); };
  }
  // Opens a window by its field and draws it once, so it has its size.
  void open(bool& field) {
    // Setting the field and drawing one frame gives the window its size before a later click looks
    // for one of its buttons.
    field = true;
    run_frame();
  }
  bool only_apply_sent() {
    // True only when exactly one command went out and it is an Apply.
    const auto commands = sent_commands();
    return commands.size() == 1 && std::holds_alternative<WfpCommand::Apply>(commands[0].command);
  }
};

// The allowed list already holds svchost in another case; enabling keeps that entry as it was
// written and adds only the candidates it does not already match.
TEST_F(ConfirmWindows, AllowlistModeApprovesTheProgramAndTheSystemServicesOnce) {
  // The existing entry differs from the system path only in letter case.
  update_blocklist(*app.settings, [](Blocklist& b) { b.allowed_apps = {"c:\\windows\\system32\\SVCHOST.EXE"}; });
  app.show_settings = true;
  run_frame();
  click("Allowlist mode (block everything, permit only listed apps)");
  EXPECT_TRUE(drew(run_frame(),
                   "Enable allowlist mode? Allowlist mode blocks every outbound connection except for the apps you "
                   "approve. The following apps will be auto-approved so Windows itself keeps working (DNS, "
                   "authentication, services): /opt/harrowmark/harrowmark C:\\Windows\\System32\\svchost.exe "
                   "C:\\Windows\\System32\\lsass.exe C:\\Windows\\System32\\wininit.exe "
                   "C:\\Windows\\System32\\services.exe You can remove any of these later from blocklist.json or the "
                   "Processes tab. Enable allowlist mode Cancel"));
  click("Enable allowlist mode");

  // Traced: the existing entry stays first; the own path comes next; svchost is not appended
  // again; lsass, wininit and services follow in candidate order.
  const std::vector<std::string> expected = {"c:\\windows\\system32\\SVCHOST.EXE", "/opt/harrowmark/harrowmark",
                                             "C:\\Windows\\System32\\lsass.exe", "C:\\Windows\\System32\\wininit.exe",
                                             "C:\\Windows\\System32\\services.exe"};
  EXPECT_EQ(load_blocklist(dir.path() / "blocklist.json").allowed_apps, expected);
  EXPECT_TRUE(load_config(dir.path() / "config.json").allowlist_mode);
  EXPECT_FALSE(app.confirm_allowlist);
  EXPECT_TRUE(only_apply_sent());

  // Again: nothing is added twice.
  enable_allowlist_mode(app, allowlist_candidates(app.platform.executable_path(), app.platform.texts.allowlist_programs));
  EXPECT_EQ(blocklist_snapshot(*app.settings).allowed_apps, expected);
}

TEST_F(ConfirmWindows, WithoutItsOwnPathOnlyTheSystemServicesAreCandidates) {
  // With no path of its own, the candidates are the system list alone, in its order.
  EXPECT_EQ(allowlist_candidates(std::nullopt, app.platform.texts.allowlist_programs), SYSTEM_PATHS);
}

// Each confirmation is opened twice: once dismissed by its cancelling button and once by the title
// bar's close button.
TEST_F(ConfirmWindows, CancellingOrClosingAConfirmationChangesNothing) {
  struct Case {
    bool FirewallApp::*field;
    const char* title;
  };
  const Case cases[] = {
      {&FirewallApp::confirm_allowlist, "Enable allowlist mode?"},
      {&FirewallApp::confirm_persistent, "Enable persistent mode?"},
      {&FirewallApp::confirm_clear_all, "Clear every rule?"},
      {&FirewallApp::show_leftover_rules, "Leftover persistent rules"},
  };
  // A country is put in the rule set first, so the byte comparison at the end checks a rule set
  // that holds something.
  toggle_country_block(*app.settings, "DE");
  const std::string rules = file_text("blocklist.json");
  const Config config = config_snapshot(*app.settings);
  for (const Case& c : cases) {
    for (bool by_close_button : {false, true}) {
      open(app.*c.field);
      // The close button is found by the window's title; an empty result means no such button was
      // found.
      if (by_close_button)
        EXPECT_NE(test::click_close_button(*this, c.title), "") << c.title;
      else
        click(c.field == &FirewallApp::show_leftover_rules ? "Leave them alone" : "Cancel");
      EXPECT_FALSE(app.*c.field) << c.title;
    }
  }
  // After all eight dismissals, nothing was written, sent or announced.
  EXPECT_EQ(file_text("blocklist.json"), rules);
  EXPECT_EQ(config_snapshot(*app.settings), config);
  EXPECT_TRUE(sent_commands().empty());
  EXPECT_EQ(app.status_line, "");
  EXPECT_FALSE(app.change_toast);
}

// Persistent mode is only saved in the config; the firewall rules change at the next start.
TEST_F(ConfirmWindows, PersistentModeWarnsAndTakesEffectAtTheNextStart) {
  open(app.confirm_persistent);
  EXPECT_TRUE(drew(run_frame(),
                   "Enable persistent mode? Persistent mode makes the firewall rules survive application exit AND "
                   "reboots. This is appropriate for always-on protection, but comes with consequences: • Rules "
                   "remain active even if the app is uninstalled. • You must use \"Remove all rules and exit\" to "
                   "clean up. • A corrupt rule set can only be fixed by running this app again. Enable persistent mode "
                   "Cancel"));
  click("Enable persistent mode");
  EXPECT_TRUE(load_config(dir.path() / "config.json").persistent_rules);
  EXPECT_EQ(app.status_line, "Persistent mode enabled — restart to apply");
  EXPECT_FALSE(app.confirm_persistent);
  // No engine command is sent, because the mode does not take effect in this session.
  EXPECT_TRUE(sent_commands().empty());
}

TEST_F(ConfirmWindows, RemovingLeftoverFiltersEmptiesTheStoreAndProtectsThisSessionAgain) {
  // A simulated engine holding three persistent filters that belong to no session.
  auto engine = std::make_shared<WfpEngineSim>(dir.path() / "wfp-store");
  testing::leave_persistent_filters(*engine, 3);
  app.platform.wfp_api = engine;
  // The count the window reports is set by hand to match the engine.
  app.leftover_count = 3;
  open(app.show_leftover_rules);
  EXPECT_TRUE(drew(run_frame(),
                   "Leftover persistent rules Found 3 persistent WFP filter(s) owned by Harrowmark from a previous "
                   "run. You are currently running in dynamic mode, so these filters are not managed by this "
                   "session. Remove them now? Remove them Leave them alone"));
  click("Remove them");
  EXPECT_EQ(count_leftover_persistent(engine.get()), 0u);
  EXPECT_EQ(app.status_line, "Removed 3 leftover filters");
  EXPECT_EQ(app.leftover_count, 0u);
  EXPECT_FALSE(app.show_leftover_rules);
  // After the removal, a single Apply puts this session's filters back.
  EXPECT_TRUE(only_apply_sent());

  // Without an engine interface, removal reports zero filters and names the platform as the
  // reason.
  app.platform.wfp_api = nullptr;
  open(app.show_leftover_rules);
  click("Remove them");
  EXPECT_EQ(app.status_line, "Removed 0 leftover filters (WFP not supported on this platform)");
}

TEST_F(ConfirmWindows, ClearEverythingKeepsTheFeedSwitchesAndIsUndoneByteForByte) {
  const UtcTime now = utc.now();
  update_blocklist(*app.settings, [&](Blocklist& b) {
    b.countries = {"DE", "CN"};
    b.asns = {64500};
    b.app_rules.push_back({"/usr/bin/x", {"DE"}, AppRuleKind::Exe});
    b.blocked_apps.push_back({"/usr/bin/y", {}, {}, AppRuleKind::Exe});
    b.allowed_apps = {"/usr/bin/z"};
    add_watch_entry(b, "/usr/bin/w", AppRuleKind::Exe, WatchPolicy::watch(), now);
    // A feed switch is set, so the test can check that clearing keeps it.
    b.feeds = {{"Spamhaus DROP v4", true}};
  });
  const std::string before = file_text("blocklist.json");
  open(app.confirm_clear_all);
  EXPECT_TRUE(drew(run_frame(),
                   "Clear every rule? This removes every country, ASN, app, and allowed-app entry. Dynamic WFP filters "
                   "will be dropped on the next apply. Undo is available for 6 s after you confirm. Clear everything "
                   "Cancel"));
  click("Clear everything");

  const Blocklist cleared = load_blocklist(dir.path() / "blocklist.json");
  // What a clear leaves is a default rule set, apart from the feed switches and a watch id counter
  // of 1.
  Blocklist expected;
  expected.feeds = {{"Spamhaus DROP v4", true}};
  expected.watch_next_id = 1;
  EXPECT_EQ(cleared, expected);
  EXPECT_FALSE(app.confirm_clear_all);
  EXPECT_TRUE(app.last_rule_change);
  const auto commands = sent_commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands.back().command));
  EXPECT_TRUE(drew(run_frame(), "Cleared blocklist Undo clear all"));

  // 5.9 s is still inside the 6 s undo window that the text promises.
  mono.advance(5900ms);
  click("Undo clear all");
  // Undo restores the file byte for byte.
  EXPECT_EQ(file_text("blocklist.json"), before);
  EXPECT_TRUE(drew(run_frame(), "Undone"));

  // Six seconds later, the "Undone" toast is gone and no change toast remains.
  mono.advance(6s);
  EXPECT_FALSE(drew(run_frame(), "Undone"));
  EXPECT_FALSE(app.change_toast);
}

}  // namespace
}  // namespace hm
