// Monitor snapshots made into the window's views off its thread: what a view holds, when a
// snapshot keeps the view shown, and how a preparer that falls behind catches up.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../support/temp_dir.hpp"
#include "app/connection_view.hpp"
#include "app/selftest_rows.hpp"

namespace hm {
namespace {

// The timestamp is a fixed base plus `secs`, so a larger `secs` means a newer row; every row
// shares the pid, remote address, port and state.
Connection conn(std::string exe, std::uint16_t local_port, std::optional<std::string> country, std::int64_t secs) {
  Connection c;
  c.timestamp = UtcTime{1'780'000'000 + secs, 0};
  c.pid = 42;
  c.exe_path = std::move(exe);
  c.process_name = process_name_of(c.exe_path);
  c.local_addr = SocketAddr{*parse_ip("10.0.0.2"), local_port};
  c.remote_addr = *parse_ip("1.2.3.4");
  c.remote_port = 443;
  c.country = std::move(country);
  c.state = 5;
  return c;
}

// std::get throws if the message is not a prepared snapshot, which fails the test.
const PreparedSnapshot& as_snapshot(const ConnectionMsg& message) { return std::get<PreparedSnapshot>(message); }

TEST(ConnectionView, HoldsTheSnapshotWithTheSelftestRowsAndWhatIsDerivedFromThem) {
  const std::vector<Connection> selftest = build_selftest_rows(2, UtcTime{1'780'000'000, 0});
  Connection older = conn("/usr/bin/curl", 50000, "DE", 1);
  Connection newer = conn("/usr/bin/wget", 50001, "FR", 5);
  Connection replaced = conn("/usr/bin/curl", 50000, "US", 1);  // the same key as `older`: it wins
  const ConnectionViewPtr view = build_connection_view({older, newer, replaced}, selftest);

  // Two self-test rows plus two distinct keys give four rows, because `replaced` took the place of
  // `older`.
  ASSERT_EQ(view->table.size(), 4u);
  EXPECT_EQ(view->table.at(conn_key(older)).country, "US");
  EXPECT_EQ(view->newest_first, sort_connection_rows(view->table));
  EXPECT_EQ(view->newest_first.front()->exe_path, "/usr/bin/wget");
  EXPECT_EQ(view->countries, count_countries(view->table));
  EXPECT_EQ(view->processes, group_processes(view->table, std::nullopt));
  // The traffic counts FR but not DE, because the DE row was replaced by a US one.
  EXPECT_EQ(view->traffic.countries.at("FR").connections, 1u);
  EXPECT_FALSE(view->traffic.countries.contains("DE"));
  // Each built view gets its own serial.
  EXPECT_NE(view->serial, build_connection_view({}, {})->serial);
}

TEST(ConnectionView, AnUnchangedSnapshotKeepsTheViewAndEverySnapshotNamesItsExecutablesOnceWithTheirStamps) {
  test::TempDir dir;
  const std::string exe = (dir.path() / "tool").string();
  // Five bytes are written, so the stamp's size is 5.
  std::ofstream(exe) << "12345";
  const std::vector<Connection> rows = {conn(exe, 50000, "DE", 1), conn("/usr/bin/x", 50001, "DE", 2),
                                        conn(exe, 50002, "FR", 3), conn("", 50003, std::nullopt, 4)};
  SnapshotPreparer preparer(build_connection_view({}, {}), {});

  const ConnectionMsg first = preparer.prepare(ConnSnapshot{rows});
  const ConnectionViewPtr view = as_snapshot(first).view;
  ASSERT_TRUE(view);
  EXPECT_EQ(view->table.size(), 4u);
  const std::vector<SeenExe>& exes = as_snapshot(first).exes;
  // There are four rows but three executables: `exe` is named once, in first-seen order, and the
  // empty path is still listed.
  ASSERT_EQ(exes.size(), 3u);
  EXPECT_EQ(exes[0].path, exe);
  EXPECT_EQ(exes[0].stamp.size, 5u);
  EXPECT_EQ(exes[1].path, "/usr/bin/x");
  EXPECT_EQ(exes[2].path, "");

  // The same rows again give back the very same view pointer.
  EXPECT_EQ(as_snapshot(preparer.prepare(ConnSnapshot{rows})).view, view);
  std::vector<Connection> closing = rows;
  // A change of state alone is enough to build a new view.
  closing[1].state = 8;
  const ConnectionViewPtr next = as_snapshot(preparer.prepare(ConnSnapshot{closing})).view;
  EXPECT_NE(next, view);
  EXPECT_EQ(next->table.at(conn_key(closing[1])).state, std::optional<std::uint32_t>(8));
}

TEST(ConnectionView, ASnapshotWithALaterOneWaitingGetsNoViewOfItsOwnAndTheOtherMessagesKeepTheirPlace) {
  auto [monitor_tx, monitor_rx] = make_channel<MonitorMsg>();
  auto [window_tx, window_rx] = make_channel<ConnectionMsg>();
  const Connection a = conn("/usr/bin/a", 50000, "DE", 1);
  const Connection b = conn("/usr/bin/b", 50001, "FR", 2);
  monitor_tx.send(ConnSnapshot{{a}});
  monitor_tx.send(NewConn{b});
  monitor_tx.send(ConnSnapshot{{a, b}});
  SnapshotPreparer preparer(build_connection_view({}, {}), {});
  // One pump handles all three queued messages, as the receives below find them all and then
  // nothing.
  ASSERT_TRUE(preparer.pump(monitor_rx, window_tx));

  const ConnectionMsg superseded = *window_rx.try_recv();
  // The first snapshot is superseded by the later one, so it carries no view but still reports its
  // executable.
  EXPECT_FALSE(as_snapshot(superseded).view);
  EXPECT_EQ(as_snapshot(superseded).exes.size(), 1u);  // still tracked
  EXPECT_TRUE(std::holds_alternative<NewConn>(*window_rx.try_recv()));
  const ConnectionMsg last = *window_rx.try_recv();
  ASSERT_TRUE(as_snapshot(last).view);
  EXPECT_EQ(as_snapshot(last).view->table.size(), 2u);
  EXPECT_FALSE(window_rx.try_recv());
}

// The thread forwards in order, frees what the window retired, and ends with the monitor.
TEST(ConnectionView, ThePreparerThreadForwardsFreesRetiredViewsAndEndsWithTheMonitor) {
  auto [monitor_tx, monitor_rx] = make_channel<MonitorMsg>();
  auto [window_tx, window_rx] = make_channel<ConnectionMsg>();
  auto [retired_tx, retired_rx] = make_channel<ConnectionViewPtr>();
  ConnectionViewPtr shown = build_connection_view({}, {});
  const std::weak_ptr<const ConnectionView> watched = shown;
  // The preparer starts with no view of its own.
  std::thread preparer(run_snapshot_preparer, SnapshotPreparer(nullptr, {}), std::move(monitor_rx),
                       std::move(window_tx), std::move(retired_rx));
  // The shown view is handed back as retired; the thread frees it before the prepared message
  // arrives, so the weak pointer has expired.
  retired_tx.send(std::move(shown));
  monitor_tx.send(ConnSnapshot{{conn("/usr/bin/a", 50000, "DE", 1)}});
  const std::optional<ConnectionMsg> prepared = window_rx.recv();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(as_snapshot(*prepared).view->table.size(), 1u);
  EXPECT_TRUE(watched.expired());
  // Replacing the sender drops the monitor's end, which ends the thread's loop so that join
  // returns.
  monitor_tx = Sender<MonitorMsg>();
  preparer.join();
  EXPECT_FALSE(window_rx.recv());  // its end of the window's queue went with it
}

}  // namespace
}  // namespace hm
