// The monitor's messages as the frame handles them.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/app_fixture.hpp"
#include "app/connection_events.hpp"
#include "app/selftest_rows.hpp"
#include "config/path_match.hpp"

namespace hm {
namespace {

using ConnectionEvents = test::AppFixture;

Connection conn(std::string exe, std::string_view remote, std::uint16_t local_port, std::uint32_t pid = 42) {
  Connection c;
  c.pid = pid;
  c.exe_path = std::move(exe);
  c.process_name = process_name_of(c.exe_path);
  c.local_addr = SocketAddr{*parse_ip("10.0.0.2"), local_port};
  c.remote_addr = *parse_ip(remote);
  c.remote_port = 443;
  c.state = 5;
  return c;
}

std::vector<std::string> logged_kinds(const EventLog& log) {
  std::vector<std::string> kinds;
  auto events = recent_events(log, 100);
  for (auto it = events.rbegin(); it != events.rend(); ++it) kinds.emplace_back(log_event_kind_text(it->kind));
  return kinds;
}

TEST_F(ConnectionEvents, ARowLivesFromOneSnapshotToTheNextAndItsEventsAreLogged) {
  const Connection c = conn("/usr/bin/curl", "1.2.3.4", 50000);
  monitor_tx.send(NewConn{c});
  monitor_tx.send(ConnSnapshot{{c}});
  run_frame();
  EXPECT_EQ(app.conn_view->table.size(), 1u);
  EXPECT_EQ(app.conn_generation, 2u);

  monitor_tx.send(ConnEnded{1500, c});
  run_frame();
  EXPECT_EQ(app.conn_view->table.size(), 1u);  // the end does not remove the row; the snapshot does
  monitor_tx.send(ConnSnapshot{{}});
  run_frame();
  EXPECT_TRUE(app.conn_view->table.empty());
  EXPECT_EQ(logged_kinds(*app.event_log), (std::vector<std::string>{"new", "end"}));
  EXPECT_EQ(recent_events(*app.event_log, 1)[0].extra, 1500u);
}

TEST_F(ConnectionEvents, LaterRowsOfOneKeyWinAndSelftestRowsSurviveEverySnapshot) {
  app.selftest_rows = build_selftest_rows(3, utc.now());
  Connection first = conn("/usr/bin/a", "1.2.3.4", 50000);
  Connection second = first;
  second.process_name = "second";
  monitor_tx.send(ConnSnapshot{{first, second}});
  run_frame();
  ASSERT_EQ(app.conn_view->table.size(), 4u);
  EXPECT_EQ(app.conn_view->table.at(conn_key(first)).process_name, "second");

  monitor_tx.send(ConnSnapshot{{}});
  run_frame();
  EXPECT_EQ(app.conn_view->table.size(), 3u);
}

TEST_F(ConnectionEvents, OnlyASnapshotThatChangesTheTableGivesItANewGeneration) {
  app.selftest_rows = build_selftest_rows(3, utc.now());
  Connection c = conn("/usr/bin/curl", "1.2.3.4", 50000);
  monitor_tx.send(ConnSnapshot{{c}});
  run_frame();
  const std::uint64_t generation = app.conn_generation;
  monitor_tx.send(ConnSnapshot{{c}});
  run_frame();
  EXPECT_EQ(app.conn_generation, generation);
  EXPECT_EQ(app.conn_view->table.size(), 4u);

  c.state = 8;  // the same connection, closing
  monitor_tx.send(ConnSnapshot{{c}});
  run_frame();
  EXPECT_EQ(app.conn_generation, generation + 1);
  EXPECT_EQ(app.conn_view->table.at(conn_key(c)).state, std::optional<std::uint32_t>(8));

  // A row reported new and gone before the next snapshot leaves the table with it.
  const Connection brief = conn("/usr/bin/wget", "5.6.7.8", 50001);
  monitor_tx.send(NewConn{brief});
  monitor_tx.send(ConnSnapshot{{c}});
  run_frame();
  EXPECT_FALSE(app.conn_view->table.contains(conn_key(brief)));
  EXPECT_EQ(app.conn_view->table.size(), 4u);
}

TEST_F(ConnectionEvents, AnEmptyExecutablePathIsLoggedButAsksForNoSigner) {
  monitor_tx.send(NewConn{conn("", "1.2.3.4", 50000)});
  run_frame();
  EXPECT_EQ(app.conn_generation, 1u);
  EXPECT_EQ(logged_kinds(*app.event_log), std::vector<std::string>{"new"});
  EXPECT_FALSE(signer_ends.requests.try_recv());
}

TEST_F(ConnectionEvents, ANewExecutableInAFolderRuleBecomesAMemberAndIsApplied) {
  const std::string folder = (dir.path() / "apps").string();
  std::filesystem::create_directory(folder);
  update_blocklist(*app.settings, [&](Blocklist& b) { b.blocked_apps.push_back({folder, {}, {}, AppRuleKind::Folder}); });
  // A file that is there but that no walk lists (it has no execute bit): only the connection
  // makes it a member.
  const std::string exe = folder + "/tool";
  std::ofstream(exe) << "x";
  monitor_tx.send(NewConn{conn(exe, "1.2.3.4", 50000)});
  run_frame();
  EXPECT_EQ(app.folder_rules.folder_members.at(folder_key(folder)), std::vector<std::string>{exe});
  EXPECT_EQ(signer_ends.requests.try_recv()->path, exe);
  EXPECT_EQ(sent_command_kinds(), (std::vector<std::string>{"SetAppLists", "Apply"}));
  EXPECT_NE(file_text("wfp-diag.log").find("matched new exe " + exe), std::string::npos);
}

// Without a connection: the folder's periodic refresh finds a program copied into it.
TEST_F(ConnectionEvents, AProgramCopiedIntoABlockedFolderIsAppliedAtTheRefreshTwoSecondsOn) {
  const std::string folder = (dir.path() / "apps").string();
  std::filesystem::create_directory(folder);
  update_blocklist(*app.settings, [&](Blocklist& b) { b.blocked_apps.push_back({folder, {}, {}, AppRuleKind::Folder}); });
  run_frame();
  (void)sent_commands();
  const std::string exe = (std::filesystem::path(folder) / "dropped-in.exe").string();
  make_program(exe);
  mono.advance(std::chrono::milliseconds(1999));
  run_frame();
  EXPECT_EQ(file_text("wfp-diag.log").find("matched new exe " + exe), std::string::npos);
  EXPECT_EQ(sent_command_kinds(), std::vector<std::string>{});
  mono.advance(std::chrono::milliseconds(1));
  run_frame();
  EXPECT_NE(file_text("wfp-diag.log").find("matched new exe " + exe), std::string::npos);
  EXPECT_EQ(sent_command_kinds(), (std::vector<std::string>{"SetAppLists", "Apply"}));
}

// A burst is handled over several frames, each stopping once it has spent its budget, in
// arrival order; a frame that leaves messages waiting asks for the next frame at once.
TEST_F(ConnectionEvents, ABurstIsSpreadOverFramesInArrivalOrder) {
  // Every reading of the clock finds 4 ms gone: a frame handles two messages.
  app.platform.mono_clock = [now = mono.now()]() mutable { return now += std::chrono::milliseconds(4); };
  const Connection c = conn("/usr/bin/curl", "1.2.3.4", 50000);
  for (std::uint64_t lifetime = 1; lifetime <= 5; ++lifetime) monitor_tx.send(ConnEnded{lifetime, c});
  monitor_tx.send(ConnSnapshot{{c}});

  std::vector<std::size_t> logged_after_frame;
  for (int frame = 0; frame < 3; ++frame) {
    run_frame();
    EXPECT_EQ(shell.last_repaint, std::chrono::milliseconds(0)) << "frame " << frame;
    logged_after_frame.push_back(recent_events(*app.event_log, 100).size());
  }
  EXPECT_EQ(logged_after_frame, (std::vector<std::size_t>{2, 4, 5}));
  EXPECT_EQ(app.conn_view->table.size(), 1u);  // the snapshot came last
  run_frame();
  EXPECT_GT(shell.last_repaint, std::chrono::milliseconds(0));  // nothing left waiting
  std::vector<std::uint64_t> lifetimes;
  for (const LogEvent& event : recent_events(*app.event_log, 100)) lifetimes.insert(lifetimes.begin(), event.extra);
  EXPECT_EQ(lifetimes, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace hm
