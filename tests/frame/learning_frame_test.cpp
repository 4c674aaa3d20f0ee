// The learning baseline, the watch entries, drop events and the timed work, as whole frames
// see them.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "config/learned_state.hpp"
#include "config/path_match.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;
using Learning = test::AppFixture;

Connection connection(const std::string& exe, std::string_view remote, UtcTime at, std::uint16_t port = 443) {
  Connection c;
  c.timestamp = at;
  c.pid = 77;
  c.exe_path = exe;
  c.process_name = process_name_of(exe);
  c.local_addr = SocketAddr{*parse_ip("10.0.0.2"), 50000};
  c.remote_addr = *parse_ip(remote);
  c.remote_port = port;
  c.country = "US";
  c.asn = 749;
  c.org = "Example";
  return c;
}

// Lists up to 100 recent events as "<kind> <extra>", in the reverse of the order recent_events
// returns them.
std::vector<std::string> logged(const EventLog& log) {
  std::vector<std::string> kinds;
  auto events = recent_events(log, 100);
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    kinds.push_back(std::string(log_event_kind_text(it->kind)) + " " + std::to_string(it->extra));
  return kinds;
}

TEST_F(Learning, ANewApplicationInEnforcingModeIsBlockedLoggedCountedAndAnnounced) {
  // No learn_until is set, so enforcing applies from the first connection.
  update_config(*app.settings, [](Config& c) { c.baseline.mode = BaselineMode::Enforcing; });
  monitor_tx.send(NewConn{connection("/opt/new/app", "11.22.33.44", utc.now())});
  run_frame();

  // The unknown application logs a block and a new-connection event, both with extra 0.
  EXPECT_EQ(logged(*app.event_log), (std::vector<std::string>{"block 0", "new 0"}));
  EXPECT_EQ(app.blocked_today, 1u);
  // One alert-block pair, executable and remote address, goes to the worker.
  auto blocks = sent_commands_of<WfpCommand::SetAlertBlocks>();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].blocks, (std::vector<AlertBlock>{{"/opt/new/app", *parse_ip("11.22.33.44")}}));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].first, "Harrowmark alert");
  EXPECT_EQ(toasts[0].second, "app new app -> 11.22.33.44:443 (US)");
  ASSERT_EQ(app.alert_view.size(), 1u);
  EXPECT_EQ(app.alert_view[0].status, AlertStatus::Blocked);
  // The alert is also written to alerts.json.
  const auto alerts = parse_alerts_file(file_text("alerts.json"));
  ASSERT_TRUE(alerts);
  EXPECT_EQ(alerts->alerts.size(), 1u);
}

// Closing sockets ("(no owner)") and the kernel ("System") are logged and learned like any row,
// but are no application: no alert, no block, no watch snapshot.
TEST_F(Learning, RowsWithoutAnOwningExecutableAreLearnedButNeverAlertedOnOrWatched) {
  // The new-app policy would block and notify, so any alert below would come from these owner
  // rows.
  update_config(*app.settings, [](Config& c) {
    c.baseline.mode = BaselineMode::Learning;
    c.baseline.policy_new_app = PolicyAction::BlockNotify;
  });
  monitor_tx.send(NewConn{connection("(no owner)", "11.22.33.44", utc.now())});
  run_frame();
  // Learning still records the row under its owner text.
  EXPECT_TRUE(parse_baseline(file_text("baseline.json"))->apps.contains("(no owner)"));

  update_config(*app.settings, [](Config& c) { c.baseline.mode = BaselineMode::Enforcing; });
  // Watch entries for both owners give the watch path a chance to snapshot them.
  update_blocklist(*app.settings, [&](Blocklist& b) {
    for (const char* owner : {"(no owner)", "System"})
      add_watch_entry(b, owner, AppRuleKind::Exe, WatchPolicy::watch(), utc.now());
  });
  for (const char* owner : {"(no owner)", "System"})
    monitor_tx.send(NewConn{connection(owner, "55.66.77.88", utc.now(), 8443)});
  run_frame();
  EXPECT_TRUE(app.alert_view.empty());
  EXPECT_TRUE(toasts.empty());
  EXPECT_EQ(app.blocked_today, 0u);
  EXPECT_TRUE(sent_commands_of<WfpCommand::SetAlertBlocks>().empty());
  for (const WatchEntry& entry : blocklist_snapshot(*app.settings).watch) EXPECT_FALSE(entry.snapshot) << entry.path;
  // One new-connection event from the learning frame, then one for each of the two owners.
  EXPECT_EQ(logged(*app.event_log), (std::vector<std::string>{"new 0", "new 0", "new 0"}));
}

TEST_F(Learning, LearningThatIsDueEndsOnceWithOneBalloon) {
  update_config(*app.settings, [&](Config& c) {
    c.baseline.mode = BaselineMode::Learning;
    // Learning ends 20 seconds from now.
    c.baseline.learn_until = add_seconds(utc.now(), 20);
  });
  monitor_tx.send(NewConn{connection("/usr/bin/curl", "11.22.33.44", utc.now())});
  run_frame();
  const auto baseline = parse_baseline(file_text("baseline.json"));
  ASSERT_TRUE(baseline);
  // Learned in the first frame, and no balloon yet.
  EXPECT_EQ(baseline->apps.at("/usr/bin/curl").ports, std::set<std::uint16_t>{443});
  EXPECT_TRUE(toasts.empty());

  // Exactly at the deadline is enough to end learning.
  utc.advance_seconds(20);
  run_frame();
  const Config config = load_config(dir.path() / "config.json");
  EXPECT_EQ(config.baseline.mode, BaselineMode::Enforcing);
  // learn_until is set to the moment learning ended.
  EXPECT_EQ(config.baseline.learn_until, add_seconds(utc.now(), 0));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].second, "Baseline learning complete — now enforcing.");
  // Enforcing sends the alert blocks to the worker once.
  EXPECT_EQ(sent_commands_of<WfpCommand::SetAlertBlocks>().size(), 1u);

  // Back to learning with learn_until already reached, so learning is due to end again in the next
  // frame.
  update_config(*app.settings, [&](Config& c) { c.baseline.mode = BaselineMode::Learning; });
  run_frame();
  EXPECT_EQ(toasts.size(), 1u);  // a second end of learning in the same run stays silent
}

TEST_F(Learning, WhatTheSaveThrottleHeldBackIsWrittenOnceItsTimeHasPassed) {
  update_config(*app.settings, [](Config& c) { c.baseline.mode = BaselineMode::Learning; });
  monitor_tx.send(NewConn{connection("/usr/bin/curl", "11.22.33.44", utc.now())});
  run_frame();
  // The second write falls within the throttle after the first one.
  mono.advance(2s);
  monitor_tx.send(NewConn{connection("/usr/bin/wget", "11.22.33.45", utc.now())});
  run_frame();
  EXPECT_FALSE(parse_baseline(file_text("baseline.json"))->apps.contains("/usr/bin/wget"));

  // Ten seconds after the first write in total, the held-back change is written.
  mono.advance(8s);
  run_frame();
  EXPECT_TRUE(parse_baseline(file_text("baseline.json"))->apps.contains("/usr/bin/wget"));
}

TEST_F(Learning, AWatchedApplicationLearnsForTenMinutesThenDeviatesOnANewRemote) {
  update_blocklist(*app.settings, [&](Blocklist& b) {
    add_watch_entry(b, "/usr/bin/curl", AppRuleKind::Exe, WatchPolicy::watch(), utc.now());
  });
  monitor_tx.send(NewConn{connection("/usr/bin/curl", "11.22.33.44", utc.now())});
  run_frame();
  Blocklist saved = *parse_blocklist(file_text("blocklist.json"));
  // The first connection of a watched app opens its snapshot, learning for 600 seconds.
  ASSERT_TRUE(saved.watch[0].snapshot);
  EXPECT_EQ(saved.watch[0].snapshot->taken_at, utc.now());
  EXPECT_EQ(saved.watch[0].snapshot->learning_until, add_seconds(utc.now(), 600));
  EXPECT_EQ(saved.watch[0].snapshot->remotes.size(), 1u);

  // Exactly 600 seconds later the snapshot stops learning.
  utc.advance_seconds(600);
  run_frame();  // the timed work closes the snapshot
  saved = *parse_blocklist(file_text("blocklist.json"));
  EXPECT_FALSE(saved.watch[0].snapshot->learning_until);
  sent_commands();

  // Address .99 is not among the snapshot's remotes, so it is a deviation.
  monitor_tx.send(NewConn{connection("/usr/bin/curl", "11.22.33.99", utc.now())});
  run_frame();
  ASSERT_EQ(app.alert_view.size(), 1u);
  EXPECT_EQ(app.alert_view[0].kind, AlertKind::WatchDeviation);
}

TEST_F(Learning, ADropIsCountedLoggedWithItsFilterAndComparedWithItsSnapshot) {
  const UtcTime now = utc.now();
  update_blocklist(*app.settings, [&](Blocklist& b) {
    add_watch_entry(b, "/usr/bin/curl", AppRuleKind::Exe, WatchPolicy::watch(), now);
    AppSnapshot snapshot;
    snapshot.taken_at = now;
    snapshot.remotes.insert(*parse_ip("11.22.33.44"));
    // This snapshot has no learning_until, so it is already comparing.
    b.watch[0].snapshot = snapshot;
  });
  BlockEvent drop;
  drop.app_path = "/usr/bin/curl";
  drop.filter_id = 4711;
  drop.time = now;
  drop.remote = *parse_ip("11.22.33.99");
  drop.remote_port = 443;
  drop.protocol = 6;
  block_tx.send(drop);
  // The copy without an app path is counted and logged but yields no alert.
  BlockEvent anonymous = drop;
  anonymous.app_path.clear();
  block_tx.send(anonymous);
  run_frame();

  EXPECT_EQ(logged(*app.event_log), (std::vector<std::string>{"block 4711", "block 4711"}));
  EXPECT_EQ(app.blocked_today, 2u);
  ASSERT_EQ(app.alert_view.size(), 1u);
  EXPECT_EQ(app.alert_view[0].status, AlertStatus::Blocked);
  // The deviation's pair reaches the worker in the same frame, then the rules again.
  EXPECT_EQ(alert_block_list(*app.alert_engine, *app.watch_engine),
            (std::vector<AlertBlock>{{"/usr/bin/curl", *parse_ip("11.22.33.99")}}));
  // The alert blocks are sent first, then the app lists and an apply.
  EXPECT_EQ(sent_command_kinds(), (std::vector<std::string>{"SetAlertBlocks", "SetAppLists", "Apply"}));
}

// Drops the engine could not report one by one count as blocked today, and each report says so
// once in wfp-diag.log; no connection is logged for them.
TEST_F(Learning, LostDropsAreCountedAndSaidOncePerReport) {
  BlockEvent drop;
  drop.app_path = "/usr/bin/curl";
  drop.filter_id = 4711;
  drop.time = utc.now();
  drop.remote = *parse_ip("11.22.33.99");
  block_tx.send(drop);
  BlockEvent lost;
  lost.time = utc.now();
  // A report of lost drops carries no app or filter, only a count.
  lost.drops_lost = 1500;
  block_tx.send(lost);
  run_frame();
  // 1 reported drop + 1500 lost = 1501.
  EXPECT_EQ(app.blocked_today, 1501u);
  EXPECT_EQ(logged(*app.event_log), (std::vector<std::string>{"block 4711"}));
  lost.drops_lost = 4294967295u;  // the counter stops at its largest value
  block_tx.send(lost);
  run_frame();
  // 1501 + 4294967295 would pass the 32-bit maximum, so the count stays at that maximum.
  EXPECT_EQ(app.blocked_today, 4294967295u);
  EXPECT_EQ(file_text("wfp-diag.log"), "[wfp] drop events lost: 1500 (counted as blocked today)\n"
                                       "[wfp] drop events lost: 4294967295 (counted as blocked today)\n");
}

TEST_F(Learning, AnExecutableCopiedIntoABlockedFolderIsFoundByTheTwoSecondRefresh) {
  const std::string folder = (dir.path() / "blocked").string();
  std::filesystem::create_directory(folder);
  update_blocklist(*app.settings, [&](Blocklist& b) { b.blocked_apps.push_back({folder, {}, {}, AppRuleKind::Folder}); });
  // The first walk finds the folder empty; its commands are discarded.
  run_frame();  // the first frame walks the folders
  sent_commands();

  // A program by this system's rules: a name with .exe serves Windows, the execute bit Linux.
  const std::string exe = (std::filesystem::path(folder) / "dropped.exe").string();
  make_program(exe);
  // 1900 ms after the walk, no refresh has run yet.
  mono.advance(1900ms);
  run_frame();
  EXPECT_TRUE(sent_commands().empty());

  // At 2000 ms the refresh finds the new program and sends fresh app lists and an apply.
  mono.advance(100ms);
  run_frame();
  EXPECT_EQ(app.folder_rules.folder_members.at(folder_key(folder)), std::vector<std::string>{exe});
  EXPECT_NE(file_text("wfp-diag.log").find("matched new exe " + exe), std::string::npos);
  EXPECT_EQ(sent_command_kinds(), (std::vector<std::string>{"SetAppLists", "Apply"}));
}

}  // namespace
}  // namespace hm
