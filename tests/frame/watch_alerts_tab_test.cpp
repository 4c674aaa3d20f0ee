// The "Watch & Alerts" tab through whole frames: the baseline card and its buttons, the alert
// cards and their six actions.
#include <gtest/gtest.h>

#include "app/alert_actions.hpp"
#include "app/baseline_actions.hpp"
#include "config/learned_state.hpp"
#include "dialog_fixture.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;

// Seconds in one day, for the learning lengths below.
constexpr std::int64_t DAY = 86'400;

class WatchAlertsTab : public test::TabFixture {
 protected:
  // Every test starts with the Watch & Alerts tab already shown.
  void SetUp() override { show_tab(MainTab::WatchAlerts); }

  // baseline() reads the settings in memory; saved_baseline() reads config.json, to check that a
  // button's change was written to disk.
  BaselineCfg baseline() const { return config_snapshot(*app.settings).baseline; }
  void set_baseline(const std::function<void(BaselineCfg&)>& change) {
    update_config(*app.settings, [&](Config& c) { change(c.baseline); });
  }
  BaselineCfg saved_baseline() const { return load_config(dir.path() / "config.json").baseline; }

  // By default the alert has a country, an ASN and an executable path and is already blocked, so
  // its card offers all six actions.
  Alert add_alert(std::optional<std::string> country = "RU", std::optional<std::uint32_t> asn = 12389,
                  std::string exe = "C:\\Apps\\tool.exe", AlertStatus status = AlertStatus::Blocked) {
    Alert a;
    // Each alert a second after the one before, so the newest card comes first.
    a.ts = UtcTime{utc.now().secs - 3600 + static_cast<std::int64_t>(app.alert_engine->lock()->alerts.alerts.size()), 0};
    a.kind = AlertKind::NewCountry;
    a.exe_path = std::move(exe);
    a.process_name = "tool.exe";
    a.remote = parse_ip("203.0.113.9").value();
    a.remote_port = 443;
    a.country = std::move(country);
    a.asn = asn;
    // The organisation is filled in only when an ASN is given.
    if (asn) a.org = "Rostelecom";
    a.severity = 3;
    a.status = status;
    // Only a Blocked alert has its block marked installed and pushed to the engine's blocks as
    // executable and remote address.
    a.blocked_installed = status == AlertStatus::Blocked;
    auto engine = app.alert_engine->lock();
    if (status == AlertStatus::Blocked) engine->blocks.push_back({a.exe_path, a.remote});
    // What record_alert returns is handed back, so tests compare ids against the alerts that were
    // saved.
    return record_alert(*engine, a);
  }

  // What alerts.json holds once the save throttle lets the frame write it.
  AlertsFile saved_alerts() {
    mono.advance(10s);
    run_frame();
    return parse_alerts_file(file_text("alerts.json")).value();
  }

  std::vector<AlertBlock> sent_alert_blocks() {
    // Returns the first SetAlertBlocks among the drained commands, and fails the test if none was
    // sent.
    for (const WfpCommand& c : sent_commands())
      if (auto* blocks = std::get_if<WfpCommand::SetAlertBlocks>(&c.command)) return blocks->blocks;
    ADD_FAILURE() << "no SetAlertBlocks sent";
    return {};
  }
};

TEST_F(WatchAlertsTab, TheBaselineCardShowsTheModeAndHowManyAppsAreLearned) {
  app.alert_engine->lock()->baseline.apps["C:\\a.exe"] = AppProfile{};
  // With the mode Off the card counts learned apps and offers to start learning.
  EXPECT_TRUE(has_text(frame(), "Baseline: Off · 1 apps learned Start learning"));

  set_baseline([&](BaselineCfg& b) {
    b.mode = BaselineMode::Learning;
    // 36 hours left reads "1d 12h" on its own line.
    b.learn_until = add_seconds(utc.now(), 36 * 3600);
  });
  std::string drawn = frame();
  EXPECT_TRUE(has_text(drawn, "Baseline: Learning · 1 apps learned\n1d 12h\nStart enforcing now")) << drawn;

  // Without an end time the remaining-time line is left out.
  set_baseline([](BaselineCfg& b) { b.learn_until.reset(); });
  drawn = frame();
  EXPECT_TRUE(has_text(drawn, "Baseline: Learning · 1 apps learned\nStart enforcing now")) << drawn;

  set_baseline([](BaselineCfg& b) { b.mode = BaselineMode::Enforcing; });
  // In Enforcing mode the count is named "apps in baseline" and the button becomes "Re-learn".
  EXPECT_TRUE(has_text(frame(), "Baseline: Enforcing · 1 apps in baseline\nRe-learn"));
}

TEST_F(WatchAlertsTab, TheBaselineButtonsMoveTheModeAndTheEndOfLearning) {
  // With the default learning length the end lands seven days out, and changing the mode sends no
  // WFP command.
  click("Start learning");
  EXPECT_EQ(saved_baseline().mode, BaselineMode::Learning);
  EXPECT_EQ(saved_baseline().learn_until, add_seconds(utc.now(), 7 * DAY));
  EXPECT_TRUE(sent_commands().empty());

  utc.advance_seconds(7200);
  frame();
  // "Start enforcing now" ends learning at the current time, two hours after it began.
  click("Start enforcing now");
  EXPECT_EQ(saved_baseline().mode, BaselineMode::Enforcing);
  EXPECT_EQ(saved_baseline().learn_until, utc.now());

  // With a learning length of zero, "Re-learn" still learns for one day and shows no change toast.
  set_baseline([](BaselineCfg& b) { b.learn_days = 0; });
  frame();
  click("Re-learn");
  EXPECT_EQ(saved_baseline().mode, BaselineMode::Learning);
  EXPECT_EQ(saved_baseline().learn_until, add_seconds(utc.now(), DAY));
  EXPECT_FALSE(app.change_toast);
}

TEST_F(WatchAlertsTab, StartLearningForNoDaysEndsLearningAtOnceAndHugeDaysStayStorable) {
  set_baseline([](BaselineCfg& b) { b.learn_days = 0; });
  frame();
  click("Start learning");
  // Start learning for zero days sets the end to now, and the next frame moves the mode on to
  // Enforcing.
  EXPECT_EQ(saved_baseline().learn_until, utc.now());
  run_frame();
  EXPECT_EQ(baseline().mode, BaselineMode::Enforcing);

  set_baseline([](BaselineCfg& b) {
    b.mode = BaselineMode::Off;
    // The largest 32-bit day count gives an end past the storable range, so it is held at
    // LATEST_LEARN_UNTIL.
    b.learn_days = 4'294'967'295u;
  });
  frame();
  click("Start learning");
  EXPECT_EQ(saved_baseline().mode, BaselineMode::Learning);
  EXPECT_EQ(saved_baseline().learn_until, LATEST_LEARN_UNTIL);
}

TEST_F(WatchAlertsTab, AnAlertCardShowsItsValuesAndOnlyTheActionsItCanTake) {
  EXPECT_TRUE(has_text(frame(), "No alerts yet."));
  add_alert();
  std::string drawn = frame();
  // The first line is severity, kind, time and status; a blocked alert with every value shows all
  // six actions.
  EXPECT_TRUE(has_text(drawn, "3 new country 19:26:40 blocked\n"
                              "tool.exe → 203.0.113.9:443 RU Rostelecom\n"
                              "Allow once Add to baseline Block app Watch this app Block country Block ASN\n"))
      << drawn;

  app.alert_engine->lock()->alerts.alerts.clear();
  // With no country, ASN or path the values read "?", an open alert reads "notified", and only
  // three actions remain.
  add_alert(std::nullopt, std::nullopt, "", AlertStatus::Open);
  drawn = frame();
  EXPECT_TRUE(has_text(drawn, "3 new country 19:26:40 notified\ntool.exe → 203.0.113.9:443 ?\n"
                              "Allow once Add to baseline Block app\n"))
      << drawn;

  // An alert raised for a closing socket before such rows stopped raising any, and one for a
  // process whose path could not be read: no rule can name either.
  for (const char* path : {"(no owner)", "(unreadable path)"}) {
    app.alert_engine->lock()->alerts.alerts.clear();
    add_alert(std::nullopt, std::nullopt, path, AlertStatus::Open);
    drawn = frame();
    // These two paths are placeholders, so even "Block app" is dropped and two actions remain.
    EXPECT_TRUE(has_text(drawn, "tool.exe → 203.0.113.9:443 ?\nAllow once Add to baseline\n")) << path << drawn;
  }
}

TEST_F(WatchAlertsTab, BlockAsnAddsTheNumberOnceAndRecordsTheStatus) {
  const Alert first = add_alert();
  const Alert second = add_alert();
  frame();
  sent_commands();
  click("Block ASN");  // the newest alert's card comes first
  // The click lands on the second alert's card, and 12389 is added once.
  EXPECT_EQ(blocklist_snapshot(*app.settings).asns, std::vector<std::uint32_t>{12389});
  const auto commands = sent_commands();
  // The alert's block is replaced through SetAlertBlocks before the Apply pushes the new ASN rule.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WfpCommand::SetAlertBlocks>(commands[0].command));
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands[1].command));

  frame();
  // A second click leaves the ASN list with one entry, and the older alert keeps its Blocked
  // status.
  click("Block ASN");
  EXPECT_EQ(blocklist_snapshot(*app.settings).asns, std::vector<std::uint32_t>{12389});
  const AlertsFile saved = saved_alerts();
  // alerts.json keeps the alerts oldest first, so the newest card's alert is at index 1.
  ASSERT_EQ(saved.alerts.size(), 2u);
  EXPECT_EQ(saved.alerts[0].id, first.id);
  EXPECT_EQ(saved.alerts[0].status, AlertStatus::Blocked);
  EXPECT_EQ(saved.alerts[1].status, AlertStatus::AsnBlocked);
  EXPECT_EQ(saved.alerts[1].id, second.id);
}

TEST_F(WatchAlertsTab, BlockCountryAndBlockAppAddTheirRuleOnceEach) {
  add_alert();
  add_alert();
  frame();
  click("Block country");
  frame();
  click("Block country");
  frame();
  click("Block app");
  frame();
  click("Block app");
  const Blocklist rules = blocklist_snapshot(*app.settings);
  // Each rule is added once despite two clicks; the app rule is an Exe rule for the alert's path,
  // and the saved file matches the rules in memory.
  EXPECT_EQ(rules.countries, std::vector<std::string>{"RU"});
  ASSERT_EQ(rules.blocked_apps.size(), 1u);
  EXPECT_EQ(rules.blocked_apps[0], (AppBlock{"C:\\Apps\\tool.exe", {}, {}, AppRuleKind::Exe}));
  EXPECT_EQ(parse_blocklist(file_text("blocklist.json")).value(), rules);
  // The newest alert's status is the one its last action set, and neither action shows a change
  // toast.
  EXPECT_EQ(saved_alerts().alerts[1].status, AlertStatus::AppBlocked);
  EXPECT_FALSE(app.change_toast);
}

TEST_F(WatchAlertsTab, AllowOnceDropsTheAlertsBlockButKeepsTheDeviationBlocks) {
  const IpAddr other = parse_ip("198.51.100.1").value();
  // A block added by the watch engine for another program, which Allow once must leave in place.
  add_deviation_block(*app.watch_engine, "C:\\Watched\\w.exe", other);
  add_alert();
  frame();
  sent_commands();
  click("Allow once");
  // Only the deviation block is left in the list sent; the alert's own block is dropped.
  EXPECT_EQ(sent_alert_blocks(), (std::vector<AlertBlock>{{"C:\\Watched\\w.exe", other}}));
  const Alert saved = saved_alerts().alerts.at(0);
  EXPECT_EQ(saved.status, AlertStatus::AllowedOnce);
  EXPECT_FALSE(saved.blocked_installed);
}

TEST_F(WatchAlertsTab, AddToBaselineLearnsTheAlertIntoANewProfile) {
  const Alert alert = add_alert();
  frame();
  sent_commands();
  click("Add to baseline");
  // Adding the alert to the baseline also drops its block, and here no other block is left.
  EXPECT_TRUE(sent_alert_blocks().empty());
  EXPECT_EQ(saved_alerts().alerts.at(0).status, AlertStatus::AddedToBaseline);
  const Baseline learned = parse_baseline(file_text("baseline.json")).value();
  // The new profile is keyed by the executable path and holds the alert's country, ASN and port,
  // one connection, and the alert's time as both first and last seen.
  const AppProfile& profile = learned.apps.at("C:\\Apps\\tool.exe");
  EXPECT_EQ(profile.countries, std::set<std::string>{"RU"});
  EXPECT_EQ(profile.asns, std::set<std::uint32_t>{12389});
  EXPECT_EQ(profile.ports, std::set<std::uint16_t>{443});
  EXPECT_EQ(profile.connections, 1u);
  EXPECT_EQ(profile.first_seen, alert.ts);
  EXPECT_EQ(profile.last_seen, alert.ts);
}

TEST_F(WatchAlertsTab, AnActionOnAnAlertTheEngineNoLongerHoldsChangesNothingButIsStillSent) {
  const Alert alert = add_alert();
  // The alert is gone from the engine, so its id matches nothing.
  app.alert_engine->lock()->alerts.alerts.clear();  // trimmed away after the card was drawn
  sent_commands();
  AlertActionRequests requests;
  requests.block_country_id = alert.id;
  // The action is carried out directly, without a frame; nothing is added, yet SetAlertBlocks and
  // Apply are still sent.
  carry_out_alert_actions(app, requests);
  EXPECT_TRUE(blocklist_snapshot(*app.settings).countries.empty());
  const auto commands = sent_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WfpCommand::SetAlertBlocks>(commands[0].command));
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Apply>(commands[1].command));
}

TEST_F(WatchAlertsTab, InTheDefaultPanelWidthTheActionsWrapRatherThanHide) {
  // At 420 pixels the six buttons do not fit on one row, so they wrap after "Watch this app".
  app.layout.side_width = 420;
  add_alert();
  const std::string drawn = frame();
  EXPECT_TRUE(has_text(drawn, "Watch this app\nBlock country Block ASN\n")) << drawn;
  // A button on the wrapped row still takes a click.
  click("Block ASN");
  EXPECT_EQ(blocklist_snapshot(*app.settings).asns, std::vector<std::uint32_t>{12389});
}

TEST_F(WatchAlertsTab, WatchThisAppAddsAWatchEntryAndSaysSoWithTheFileName) {
  // Without a country or ASN the card has no Block country or Block ASN buttons.
  add_alert(std::nullopt, std::nullopt);
  frame();
  click("Watch this app");
  const Blocklist rules = blocklist_snapshot(*app.settings);
  ASSERT_EQ(rules.watch.size(), 1u);
  EXPECT_EQ(rules.watch[0].path, "C:\\Apps\\tool.exe");
  EXPECT_EQ(rules.watch[0].policy, WatchPolicy::watch());
  // Unlike the block actions, watching shows a toast, and it names only the file, not the whole
  // path.
  EXPECT_EQ(app.change_toast->text, "Watching tool.exe");
  // Watching the app leaves the alert's own status as it was.
  EXPECT_EQ(app.alert_engine->lock()->alerts.alerts[0].status, AlertStatus::Blocked);
}

}  // namespace
}  // namespace hm
