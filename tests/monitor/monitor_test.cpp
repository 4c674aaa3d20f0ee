/*
 * Drives ConnectionMonitor with fake connection tables and fake process lookups, then checks the
 * NewConn, ConnEnded and ConnSnapshot messages each poll sends down a channel. FakeTables lays
 * rows out as a u32 count followed by packed row structs and answers a size query: no buffer, or
 * one too small, gets the needed size and TABLE_STATUS_INSUFFICIENT_BUFFER. MonitorHarness pairs
 * these with a settable clock, so timestamps and lifetimes are exact. Later tests cover the poll
 * loop's sleeps and its end when a send fails or the settings lock is poisoned, plus helpers for
 * intervals, lifetimes and process names.
 */
#include "monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "ip_tables_fixture.hpp"
#include "monitor/socket_rows.hpp"
#include "../support/temp_dir.hpp"

namespace hm {
namespace {

// The address text must parse, since the result is dereferenced.
SocketAddr sa(const char* ip, std::uint16_t port) { return SocketAddr{*parse_ip(ip), port}; }

// Puts the port in network order in the first two bytes of a 32-bit field, with the upper two
// zero. For 443 = 0x01BB the bytes are 01 BB 00 00; memcpy keeps that byte layout whatever the
// host's endianness.
std::uint32_t port_field(std::uint16_t port) {
  std::uint8_t bytes[4] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 0};
  std::uint32_t field;
  std::memcpy(&field, bytes, 4);
  return field;
}

// Connection tables made from rows given by the test, laid out as the system lays them out.
class FakeTables : public ConnectionTables {
 public:
  struct Tcp {
    SocketAddr local, remote;
    std::uint32_t state, pid;
  };
  struct Udp {
    SocketAddr local;
    std::uint32_t pid;
  };
  std::vector<Tcp> tcp;
  std::vector<Udp> udp;
  bool fail_tcp4 = false;
  // Raw bytes handed out for the TCP IPv4 table in place of `tcp`, when set.
  std::optional<std::vector<std::uint8_t>> raw_tcp4;

  // Checks run in order: a forced failure of the IPv4 table, then raw bytes, then rows built from
  // `tcp`. A row's family is taken from its local address, so a row whose local and remote
  // families differ is listed by its local one.
  std::uint32_t tcp_table(void* buffer, std::uint32_t* size, AddressFamily family) override {
    if (family == AddressFamily::Inet && fail_tcp4) return TABLE_STATUS_NOT_SUPPORTED;
    if (family == AddressFamily::Inet && raw_tcp4) return hand_out(*raw_tcp4, buffer, size);
    // The first four bytes are left for the row count, which finish writes once the rows are
    // counted.
    std::vector<std::uint8_t> bytes(4);
    std::uint32_t count = 0;
    for (const Tcp& t : tcp) {
      if (t.local.ip.is_v4() != (family == AddressFamily::Inet)) continue;
      ++count;
      if (family == AddressFamily::Inet) {
        TcpRowV4 r{t.state, 0, port_field(t.local.port), 0, port_field(t.remote.port), t.pid};
        std::memcpy(&r.local_addr, t.local.ip.bytes.data(), 4);
        std::memcpy(&r.remote_addr, t.remote.ip.bytes.data(), 4);
        append(bytes, r);
      } else {
        TcpRowV6 r{};
        std::memcpy(r.local_addr, t.local.ip.bytes.data(), 16);
        std::memcpy(r.remote_addr, t.remote.ip.bytes.data(), 16);
        // Nonzero scope ids check that the reader keeps only address and port.
        r.local_scope_id = r.remote_scope_id = 7;  // dropped by the reader
        r.local_port = port_field(t.local.port);
        r.remote_port = port_field(t.remote.port);
        r.state = t.state;
        r.owning_pid = t.pid;
        append(bytes, r);
      }
    }
    return finish(bytes, count, family == AddressFamily::Inet ? sizeof(TcpRowV4) : sizeof(TcpRowV6), buffer, size);
  }

  // Same layout as the TCP table but with no failure or raw-bytes switch.
  std::uint32_t udp_table(void* buffer, std::uint32_t* size, AddressFamily family) override {
    std::vector<std::uint8_t> bytes(4);
    std::uint32_t count = 0;
    for (const Udp& u : udp) {
      if (u.local.ip.is_v4() != (family == AddressFamily::Inet)) continue;
      ++count;
      if (family == AddressFamily::Inet) {
        UdpRowV4 r{0, port_field(u.local.port), u.pid};
        std::memcpy(&r.local_addr, u.local.ip.bytes.data(), 4);
        append(bytes, r);
      } else {
        UdpRowV6 r{};
        std::memcpy(r.local_addr, u.local.ip.bytes.data(), 16);
        r.local_port = port_field(u.local.port);
        r.owning_pid = u.pid;
        append(bytes, r);
      }
    }
    return finish(bytes, count, family == AddressFamily::Inet ? sizeof(UdpRowV4) : sizeof(UdpRowV6), buffer, size);
  }

 private:
  template <class Row>
  static void append(std::vector<std::uint8_t>& bytes, const Row& r) {
    // Copies the whole struct, padding included, as the rows would sit in the system's buffer.
    auto at = bytes.size();
    bytes.resize(at + sizeof r);
    std::memcpy(bytes.data() + at, &r, sizeof r);
  }
  // Writes the count into the first four bytes. An empty table still reports room for one row, for
  // example 4 + sizeof(TcpRowV4).
  static std::uint32_t finish(std::vector<std::uint8_t>& bytes, std::uint32_t count, std::size_t row_size,
                              void* buffer, std::uint32_t* size) {
    std::memcpy(bytes.data(), &count, 4);
    if (count == 0) bytes.resize(4 + row_size);
    return hand_out(bytes, buffer, size);
  }
  // Two-call protocol: the caller first learns the size, then calls again with a buffer at least
  // that large.
  static std::uint32_t hand_out(const std::vector<std::uint8_t>& bytes, void* buffer, std::uint32_t* size) {
    if (buffer == nullptr || *size < bytes.size()) {
      *size = static_cast<std::uint32_t>(bytes.size());
      return TABLE_STATUS_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    return TABLE_STATUS_OK;
  }
};

// path_queries counts image_path calls so tests can see when the monitor used its cache instead.
// unreadable_paths is checked first, so a pid can be unreadable without being in `processes`.
// start_time lets a reused pid be told apart from the process that held it before.
class FakeProcesses : public ProcessInfo {
 public:
  struct Process {
    std::string path;
    std::uint64_t start;
  };
  std::map<std::uint32_t, Process> processes;
  std::set<std::uint32_t> unreadable_paths;  // running, but the path cannot be read
  int path_queries = 0;

  std::expected<std::string, ImagePathError> image_path(std::uint32_t pid) override {
    ++path_queries;
    if (unreadable_paths.contains(pid)) return std::unexpected(ImagePathError::Unreadable);
    auto it = processes.find(pid);
    if (it == processes.end()) return std::unexpected(ImagePathError::NoProcess);
    return it->second.path;
  }
  std::optional<std::uint64_t> start_time(std::uint32_t pid) override {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second.start;
  }
};

// 8.8.0.0/16 is "US" and AS 15169 "GOOGLE"; its IPv4-mapped form is "XV" among the IPv6
// ranges; 9.9.9.0/24 has an AS number without an organisation record.
std::shared_ptr<const IpTables> test_ip_tables() {
  return testing::fixture_ip_tables({{"8.8.0.0", "8.8.255.255", CountryCode{'U', 'S'}, 15169},
                                     {"9.9.9.0", "9.9.9.255", std::nullopt, 19281},
                                     {"::ffff:8.8.0.0", "::ffff:8.8.255.255", CountryCode{'X', 'V'}, std::nullopt}},
                                    {{15169, "GOOGLE"}});
}

// Declaration order matters: tables, processes and now are initialised before monitor, which holds
// references to them and a clock lambda that reads now.
struct MonitorHarness {
  FakeTables tables;
  FakeProcesses processes;
  UtcTime now{1'800'000'000, 0};
  // The clock reads h.now on each call, so a test moves time by assigning h.now between polls.
  ConnectionMonitor monitor{tables, processes, test_ip_tables(), [this] { return now; }};
  std::pair<Sender<MonitorMsg>, Receiver<MonitorMsg>> channel = make_channel<MonitorMsg>();

  // One poll; the messages it sent.
  std::vector<MonitorMsg> poll() {
    // Polls once, expects success, then drains the receiver until try_recv comes back empty.
    EXPECT_TRUE(monitor.poll(channel.first));
    std::vector<MonitorMsg> out;
    while (auto m = channel.second.try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

// Keeps the messages of one alternative in the order they were sent.
template <class T>
std::vector<T> only(const std::vector<MonitorMsg>& msgs) {
  std::vector<T> out;
  for (const auto& m : msgs)
    if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
  return out;
}

TEST(Monitor, ReportsOnlyTcpConnectionsToGlobalAddresses) {
  MonitorHarness h;
  h.processes.processes[900] = {"/usr/bin/curl", 1};
  h.tables.udp = {{sa("0.0.0.0", 53), 900}, {sa("::", 5353), 900}};
  h.tables.tcp = {
      {sa("0.0.0.0", 22), sa("0.0.0.0", 0), 2, 900},            // listening
      {sa("::", 22), sa("::", 0), 2, 900},                      // listening
      {sa("10.0.0.5", 40000), sa("192.168.1.10", 443), 5, 900},
      {sa("10.0.0.5", 40001), sa("10.0.0.1", 443), 5, 900},
      {sa("127.0.0.1", 40002), sa("127.0.0.1", 8080), 5, 900},
      {sa("::1", 40003), sa("::1", 8080), 5, 900},
      {sa("::", 40004), sa("::ffff:10.0.0.1", 443), 5, 900},   // mapped private: tested as IPv4
      {sa("10.0.0.5", 40005), sa("8.8.8.8", 443), 5, 900},
      {sa("2001:db8::5", 40006), sa("::ffff:8.8.4.4", 853), 5, 900},
      {sa("10.0.0.5", 40007), sa("9.9.9.9", 53), 5, 900},
  };
  auto msgs = h.poll();
  auto news = only<NewConn>(msgs);
  ASSERT_EQ(news.size(), 3u);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<ConnSnapshot>(msgs.back()));
  // On a miss, records a failure and returns an empty Connection so the remaining checks still
  // run.
  auto find = [&](const char* remote) {
    for (const auto& n : news)
      if (n.conn.remote_addr == *parse_ip(remote)) return n.conn;
    ADD_FAILURE() << "no connection to " << remote;
    return Connection{};
  };

  Connection c = find("8.8.8.8");
  EXPECT_EQ(c.timestamp, h.now);
  EXPECT_EQ(c.pid, 900u);
  EXPECT_EQ(c.exe_path, "/usr/bin/curl");
  EXPECT_EQ(c.process_name, "curl");
  EXPECT_EQ(c.proto, Proto::Tcp);
  EXPECT_EQ(c.local_addr, sa("10.0.0.5", 40005));
  EXPECT_EQ(c.remote_addr, *parse_ip("8.8.8.8"));
  EXPECT_EQ(c.remote_port, 443);
  EXPECT_EQ(c.country, "US");
  EXPECT_EQ(c.state, 5u);
  EXPECT_EQ(c.asn, 15169u);
  EXPECT_EQ(c.org, "GOOGLE");
  // The mapped address passed the filter as 8.8.4.4 but is looked up unchanged among the IPv6 ranges.
  Connection mapped = find("::ffff:8.8.4.4");
  EXPECT_EQ(mapped.local_addr, sa("2001:db8::5", 40006));
  EXPECT_EQ(mapped.country, "XV");
  EXPECT_EQ(mapped.asn, std::nullopt);
  EXPECT_EQ(mapped.org, std::nullopt);
  // No country range; an AS number without an organisation record counts as none.
  Connection quad9 = find("9.9.9.9");
  EXPECT_EQ(quad9.country, std::nullopt);
  EXPECT_EQ(quad9.asn, std::nullopt);
  EXPECT_EQ(quad9.org, std::nullopt);
}

// While the row stays, state 8 and then 11 show up only in the snapshot: no new NewConn, the first
// timestamp is kept, and the path is queried once. After the row goes at first + 4321 ms, the
// lifetime counts from the first timestamp.
TEST(Monitor, KnownConnectionFollowsTheTableStateAndEndsOnce) {
  MonitorHarness h;
  h.processes.processes[900] = {"/usr/bin/curl", 1};
  h.tables.tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 900}};
  UtcTime first = h.now;
  EXPECT_EQ(only<NewConn>(h.poll()).size(), 1u);
  for (std::uint32_t state : {8u, 11u}) {
    h.tables.tcp[0].state = state;
    h.now = add_millis(h.now, 1500);
    auto msgs = h.poll();
    ASSERT_EQ(msgs.size(), 1u);
    const std::vector<Connection>& snap = *std::get<ConnSnapshot>(msgs[0]).conns;
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].state, state);
    EXPECT_EQ(snap[0].timestamp, first);
  }
  EXPECT_EQ(h.processes.path_queries, 1);
  EXPECT_EQ(h.monitor.described(), 1u);
  ConnKey expected{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 900, Proto::Tcp};
  // The key of a held connection is built from local address, remote address, pid and protocol.
  EXPECT_TRUE(conn_key_eq(conn_key(std::get<ConnSnapshot>(h.poll()[0]).conns->at(0)), expected));

  h.tables.tcp.clear();
  h.now = add_millis(first, 4321);
  auto msgs = h.poll();
  auto ended = only<ConnEnded>(msgs);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].lifetime_ms, 4321u);
  EXPECT_EQ(ended[0].conn.state, 11u);  // as last held
  EXPECT_TRUE(std::get<ConnSnapshot>(msgs.back()).conns->empty());
}

// Same addresses with pid 900 turned to 0 is one ConnEnded and one NewConn. Pid 0 is named "(no
// owner)".
TEST(Monitor, ChangedPidIsAnotherConnection) {
  MonitorHarness h;
  h.processes.processes[900] = {"C:\\Program Files\\App\\app.exe", 1};
  h.tables.tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 900}};
  auto first = only<NewConn>(h.poll());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].conn.process_name, "app.exe");
  h.tables.tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 11, 0}};
  auto msgs = h.poll();
  auto news = only<NewConn>(msgs);
  auto ended = only<ConnEnded>(msgs);
  ASSERT_EQ(news.size(), 1u);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].conn.pid, 900u);
  EXPECT_EQ(news[0].conn.pid, 0u);
  EXPECT_EQ(news[0].conn.exe_path, "(no owner)");
  EXPECT_EQ(news[0].conn.process_name, "(no owner)");
  EXPECT_EQ(news[0].conn.state, 11u);
}

// Pid 4 is named "System", and only pids 777 and 778 reach image_path, hence two queries. A
// missing process gives an empty path and an unreadable one "(unreadable path)"; for each, the
// process name equals the path.
TEST(Monitor, SystemAndUnreadableProcesses) {
  MonitorHarness h;
  h.processes.unreadable_paths = {778};
  h.tables.tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 4},
                  {sa("10.0.0.5", 40001), sa("8.8.8.8", 443), 5, 777},   // cannot be queried
                  {sa("10.0.0.5", 40002), sa("8.8.8.8", 443), 5, 778}};  // its path cannot be read
  auto news = only<NewConn>(h.poll());
  ASSERT_EQ(news.size(), 3u);
  std::map<std::uint32_t, std::string> paths, names;
  for (const auto& n : news) {
    paths[n.conn.pid] = n.conn.exe_path;
    names[n.conn.pid] = n.conn.process_name;
  }
  EXPECT_EQ(paths, (std::map<std::uint32_t, std::string>{{4, "System"}, {777, ""}, {778, "(unreadable path)"}}));
  EXPECT_EQ(names, paths);
  EXPECT_EQ(h.processes.path_queries, 2);
}

// A pid taken over by a later process is not given the earlier process's path.
TEST(Monitor, ProcessCacheTellsReusedPidsApart) {
  MonitorHarness h;
  h.processes.processes[900] = {"/usr/bin/curl", 100};
  h.tables.tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 900}};
  h.poll();
  h.tables.tcp.push_back({sa("10.0.0.5", 40001), sa("8.8.8.8", 443), 5, 900});
  h.poll();
  EXPECT_EQ(h.processes.path_queries, 1);  // same process: cached

  h.processes.processes[900] = {"/tmp/evil", 250};
  h.tables.tcp.push_back({sa("10.0.0.5", 40002), sa("8.8.8.8", 443), 5, 900});
  auto news = only<NewConn>(h.poll());
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].conn.exe_path, "/tmp/evil");
}

// One more distinct pid than PID_CACHE_LIMIT, each queried once. A further connection of pid 1000
// needs another query, so the cache was emptied rather than kept.
TEST(Monitor, ProcessCacheIsEmptiedPastItsLimit) {
  MonitorHarness h;
  for (std::uint32_t pid = 1000; pid < 1000 + PID_CACHE_LIMIT + 1; ++pid) {
    h.processes.processes[pid] = {"/bin/p" + std::to_string(pid), pid};
    h.tables.tcp.push_back({sa("10.0.0.5", static_cast<std::uint16_t>(pid)), sa("8.8.8.8", 443), 5, pid});
  }
  h.poll();
  EXPECT_EQ(h.processes.path_queries, static_cast<int>(PID_CACHE_LIMIT + 1));
  // A new local address makes a new connection for pid 1000, which forces a path lookup.
  h.tables.tcp.push_back({sa("10.0.0.6", 1), sa("8.8.8.8", 443), 5, 1000});
  h.poll();
  EXPECT_EQ(h.processes.path_queries, static_cast<int>(PID_CACHE_LIMIT + 2));
}

// Two rows with one key in the same table make one connection, carrying the later row's state.
TEST(Monitor, LaterRowWithEqualKeyWins) {
  MonitorHarness h;
  h.tables.tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 4},
                  {sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 8, 4}};
  auto news = only<NewConn>(h.poll());
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].conn.state, 8u);
}

// The tables keep their order from poll to poll, and a poll finds the rows it met before by
// their place; a row that moved, came or went between them, or a key listed twice, must not
// confuse one connection with another.
TEST(Monitor, RowsThatMoveComeOrGoKeepEachConnectionApart) {
  MonitorHarness h;
  const FakeTables::Tcp a{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 4};
  const FakeTables::Tcp b{sa("10.0.0.5", 40001), sa("8.8.8.8", 443), 5, 4};
  const FakeTables::Tcp c{sa("10.0.0.5", 40002), sa("8.8.8.8", 443), 5, 4};
  const FakeTables::Tcp d{sa("10.0.0.5", 40004), sa("8.8.8.8", 443), 5, 4};
  const FakeTables::Tcp local{sa("10.0.0.5", 40003), sa("10.0.0.1", 443), 5, 4};
  FakeTables::Tcp a_closing = a, d_closing = d;
  a_closing.state = d_closing.state = 8;
  struct Step {
    const char* what;
    std::vector<FakeTables::Tcp> rows;
    std::size_t news, ended, held;
    // state_of_d defaults to nullopt so the steps before d exists can leave it out; it is only
    // checked against a held row whose local address is d's.
    std::optional<std::uint32_t> state_of_a, state_of_d = std::nullopt;
  };
  // Columns are NewConn count, ConnEnded count, held connections, and the states of a and d.
  // `local` has a private remote and is never held, so the first step holds two. The steps where a
  // key is listed twice, or where the later copy goes, neither add nor end a connection.
  const Step steps[] = {
      {"first", {a, local, b}, 2, 0, 2, 5},
      {"a row comes between", {a, local, c, b}, 1, 0, 3, 5},
      {"the order turns round", {b, c, local, a}, 0, 0, 3, 5},
      {"a key listed twice, the later state wins", {b, c, local, a, a_closing}, 0, 0, 3, 8},
      {"the later of the two goes", {b, c, local, a}, 0, 0, 3, 5},
      {"another row goes", {c, local, a}, 0, 1, 2, 5},
      {"a new key listed twice", {c, local, a, d, d_closing}, 1, 0, 3, 5, 8},
      {"the later of its two goes", {c, local, a, d}, 0, 0, 3, 5, 5},
      {"as before", {c, local, a, d}, 0, 0, 3, 5, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    h.tables.tcp = step.rows;
    const auto msgs = h.poll();
    EXPECT_EQ(only<NewConn>(msgs).size(), step.news);
    EXPECT_EQ(only<ConnEnded>(msgs).size(), step.ended);
    const std::vector<Connection>& held = *std::get<ConnSnapshot>(msgs.back()).conns;
    EXPECT_EQ(held.size(), step.held);
    for (const Connection& conn : held) {
      // Held connections are told apart by local address, which is unique among a, b, c and d.
      if (conn.local_addr == a.local) {
        EXPECT_EQ(conn.state, step.state_of_a);
      }
      if (conn.local_addr == d.local) {
        EXPECT_EQ(conn.state, step.state_of_d);
      }
    }
  }
}

// A poll that changes nothing sends the list of the poll before; a change gives a list of
// another version, and never changes a list that a receiver still holds.
TEST(Monitor, SnapshotsShareAnUnchangedListAndNeverChangeOneStillHeld) {
  // conns is compared as a pointer, so an unchanged poll hands out the very same list. After the
  // change, the first snapshot still holds two rows in state 5, so the change went into a new
  // list.
  MonitorHarness h;
  h.tables.tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 4}, {sa("10.0.0.5", 40001), sa("8.8.8.8", 443), 5, 4}};
  const ConnSnapshot first = std::get<ConnSnapshot>(h.poll().back());
  const ConnSnapshot same = std::get<ConnSnapshot>(h.poll().back());
  EXPECT_EQ(same.version, first.version);
  EXPECT_EQ(same.conns, first.conns);

  h.tables.tcp[0].state = 8;
  h.tables.tcp.pop_back();
  const ConnSnapshot changed = std::get<ConnSnapshot>(h.poll().back());
  EXPECT_NE(changed.version, first.version);
  ASSERT_EQ(changed.conns->size(), 1u);
  EXPECT_EQ(changed.conns->at(0).state, 8u);
  ASSERT_EQ(first.conns->size(), 2u);
  for (const Connection& conn : *first.conns) EXPECT_EQ(conn.state, 5u);
}

// Ending 60 s before the start time gives a lifetime of 0 rather than a negative or wrapped value.
TEST(Monitor, ClockSetBackGivesZeroLifetime) {
  MonitorHarness h;
  h.tables.tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 4}};
  h.poll();
  h.tables.tcp.clear();
  h.now = add_seconds(h.now, -60);
  auto ended = only<ConnEnded>(h.poll());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].lifetime_ms, 0u);
}

// Even with no connections, each poll sends exactly one snapshot, and it is empty.
TEST(Monitor, EmptyTablesStillGiveOneEmptySnapshotPerPoll) {
  MonitorHarness h;
  for (int i = 0; i < 3; ++i) {
    auto msgs = h.poll();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(std::get<ConnSnapshot>(msgs[0]).conns->empty());
  }
}

// A failed IPv4 table ends its connection, while the IPv6 connection stays. Once the table reads
// again, the row comes back as new with the current time as its timestamp.
TEST(Monitor, FailedTableCountsAsGoneAndReturnsAsNew) {
  MonitorHarness h;
  h.tables.tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 4},
                  {sa("2001:db8::5", 40000), sa("2606:4700::1111", 443), 5, 4}};
  EXPECT_EQ(only<NewConn>(h.poll()).size(), 2u);
  h.tables.fail_tcp4 = true;
  auto msgs = h.poll();
  EXPECT_EQ(only<ConnEnded>(msgs).size(), 1u);
  EXPECT_EQ(std::get<ConnSnapshot>(msgs.back()).conns->size(), 1u);  // the IPv6 table still counts
  h.tables.fail_tcp4 = false;
  h.now = add_seconds(h.now, 5);
  auto news = only<NewConn>(h.poll());
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].conn.timestamp, h.now);
}

TEST(Monitor, RowsBeyondTheBufferOrShortTablesAreNotRead) {
  TcpRowV4 row{5, 0, port_field(40000), 0x08080808, port_field(443), 4};
  // Builds a table whose count and number of rows can disagree; rows get ports 40000 + i so their
  // keys differ.
  auto table = [&](std::uint32_t count, std::size_t rows) {
    std::vector<std::uint8_t> bytes(4 + rows * sizeof row);
    std::memcpy(bytes.data(), &count, 4);
    for (std::size_t i = 0; i < rows; ++i) {
      row.local_port = port_field(static_cast<std::uint16_t>(40000 + i));
      std::memcpy(bytes.data() + 4 + i * sizeof row, &row, sizeof row);
    }
    return bytes;
  };
  FakeTables tables;
  tables.raw_tcp4 = table(5, 2);  // claims five rows, holds two
  EXPECT_EQ(read_socket_rows(tables).size(), 2u);
  tables.raw_tcp4 = table(1, 1);
  // Leaves 4 + sizeof(TcpRowV4) − 1 bytes, one short of a count plus one row.
  tables.raw_tcp4->pop_back();  // shorter than the count and one row
  EXPECT_EQ(read_socket_rows(tables).size(), 0u);
}

// The loop asks for a setting before each poll and sleeps poll_interval of it: 0, 50 and 100
// become 100 ms. After the fifth sleep the receiver is dropped, so the sixth poll's send fails and
// the loop ends without sleeping. That makes six polls and five sleeps.
TEST(Monitor, EndsWhenASendFails) {
  FakeTables tables;
  FakeProcesses processes;
  tables.tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 4}};
  ConnectionMonitor monitor(tables, processes, test_ip_tables(), system_utc_clock());
  auto [tx, rx] = make_channel<MonitorMsg>();
  std::vector<std::uint64_t> settings = {0, 50, 100, 101, 5000, UINT64_MAX};
  std::vector<std::chrono::milliseconds> slept;
  std::size_t polls = 0;
  std::optional<Receiver<MonitorMsg>> receiver(std::move(rx));
  run_monitor_loop(
      monitor, tx, [&] { return std::optional(settings[polls++]); },
      [&](std::chrono::milliseconds d) {
        slept.push_back(d);
        if (slept.size() == settings.size() - 1) receiver.reset();  // the GUI goes away
      });
  using std::chrono::milliseconds;
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(100), milliseconds(100), milliseconds(100),
                                              milliseconds(101), milliseconds(5000)}));
  EXPECT_EQ(polls, settings.size());
}

// Each test gets a SettingsStore backed by files in its own temporary directory, starting at a 250
// ms interval.
struct StoreFixture : ::testing::Test {
  std::shared_ptr<SettingsStore> store() {
    Config config;
    config.poll_interval_ms = 250;
    return std::make_shared<SettingsStore>(config, Blocklist{}, dir.path() / "config.json",
                                           dir.path() / "blocklist.json");
  }
  test::TempDir dir;
};

// The first sleep uses the stored 250 ms; the callback then sets 1000 ms, which the next poll
// reads. The first drain finds a NewConn and a snapshot and the second one snapshot, making three;
// after the second sleep the receiver is dropped.
TEST_F(StoreFixture, RunMonitorReadsTheIntervalFromTheSettingsEveryPoll) {
  auto settings = store();
  auto tables = std::make_unique<FakeTables>();
  tables->tcp = {{sa("10.0.0.5", 40000), sa("8.8.8.8", 443), 5, 4}};
  auto [tx, rx] = make_channel<MonitorMsg>();
  std::optional<Receiver<MonitorMsg>> receiver(std::move(rx));
  std::vector<std::chrono::milliseconds> slept;
  std::size_t messages = 0;
  MonitorPlatform platform{std::move(tables), std::make_unique<FakeProcesses>(), system_utc_clock(),
                           [&](std::chrono::milliseconds d) {
                             slept.push_back(d);
                             while (receiver->try_recv()) ++messages;
                             // Changing the setting inside the sleep shows the interval is read
                             // anew on every poll, not once at start.
                             update_config(*settings, [](Config& c) { c.poll_interval_ms = 1'000; });
                             if (slept.size() == 2) receiver.reset();
                           }};
  run_monitor(std::move(tx), settings, test_ip_tables(), std::move(platform));
  using std::chrono::milliseconds;
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(250), milliseconds(1000)}));
  EXPECT_EQ(messages, 3u);  // new connection and snapshot, then a snapshot
}

// With the lock poisoned, run_monitor returns before its first poll: the sleep callback is never
// called and nothing is sent.
TEST_F(StoreFixture, RunMonitorEndsOnAPoisonedSettingsLock) {
  auto settings = store();
  settings->mark_poisoned();
  auto [tx, rx] = make_channel<MonitorMsg>();
  MonitorPlatform platform{std::make_unique<FakeTables>(), std::make_unique<FakeProcesses>(), system_utc_clock(),
                           [](std::chrono::milliseconds) { FAIL() << "no poll expected"; }};
  run_monitor(std::move(tx), settings, test_ip_tables(), std::move(platform));
  EXPECT_FALSE(rx.try_recv().has_value());
}

// The interval is held between 100 ms and 3 600 000 ms; UINT64_MAX is brought down to the upper
// bound.
TEST(PollInterval, AtLeastTheMinimumAndAtMostAnHour) {
  EXPECT_EQ(poll_interval(0).count(), 100);
  EXPECT_EQ(poll_interval(50).count(), 100);
  EXPECT_EQ(poll_interval(100).count(), 100);
  EXPECT_EQ(poll_interval(101).count(), 101);
  EXPECT_EQ(poll_interval(3'600'000).count(), 3'600'000);
  EXPECT_EQ(poll_interval(UINT64_MAX).count(), 3'600'000);
}

// Whole milliseconds, truncated. From 10.5 s to 11.499999999 s is 999.999999 ms, which gives 999.
// An end before the start gives 0.
TEST(Lifetime, WholeMillisecondsAcrossSecondBoundaries) {
  EXPECT_EQ(lifetime_ms({10, 999'000'000}, {11, 0}), 1u);
  EXPECT_EQ(lifetime_ms({10, 500'000'000}, {11, 499'999'999}), 999u);
  EXPECT_EQ(lifetime_ms({10, 0}, {9, 999'999'999}), 0u);
}

TEST(ProcessName, LastComponentOrTheWholePath) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\Windows\\System32\\svchost.exe", "svchost.exe"},
      {"/usr/bin/curl", "curl"},
      {"C:/mixed\\seps/app.exe", "app.exe"},
      {"\\\\server\\share\\tool.exe", "tool.exe"},
      {"\\\\?\\C:\\long\\path.exe", "path.exe"},
      {"C:\\", "C:\\"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"System", "System"},
      {"(no owner)", "(no owner)"},
      {"", ""},
      {"/opt/app/", "app"},
  };
  for (const auto& c : cases) EXPECT_EQ(process_name_of(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace hm
