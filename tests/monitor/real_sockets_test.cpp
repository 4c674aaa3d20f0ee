// The monitor on this machine's real tables: connections made inside a private network
// namespace whose loopback carries global-looking addresses, so nothing leaves the machine.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "../support/temp_dir.hpp"
#include "ip_tables_fixture.hpp"
#include "private_network.hpp"
#include "monitor/monitor.hpp"
#include "monitor/socket_rows.hpp"
#include "platform/linux/connection_tables.hpp"
#include "platform/linux/proc_process_info.hpp"
#include "platform/linux/sock_diag_socket_lists.hpp"

namespace hm {
namespace {

using testing::connect_pair;
using testing::in_private_network;
using testing::kGlobalV4;
using testing::kGlobalV6;
using testing::TcpPair;

// 11.0.0.0/8 is "ZZ", AS 64500 "Example Net".
std::shared_ptr<const IpTables> test_ip_tables() {
  return testing::fixture_ip_tables({{"11.0.0.0", "11.255.255.255", CountryCode{'Z', 'Z'}, 64500}},
                                    {{64500, "Example Net"}});
}

TEST(RealSockets, MonitorReportsConnectionsOfThisProcessInAPrivateNamespace) {
  std::vector<MonitorMsg> first_poll, after_close, builtin_poll;
  TcpPair v4, v6, local;
  const std::string failure = in_private_network([&] {
    v4 = connect_pair(kGlobalV4);
    v6 = connect_pair(kGlobalV6);
    local = connect_pair("127.0.0.1");
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, kGlobalV4, &to.sin_addr);
    ::connect(udp, reinterpret_cast<sockaddr*>(&to), sizeof to);  // UDP is never reported

    // The socket lists of this thread's namespace; the owners from every process.
    auto tables = make_proc_connection_tables("/proc", "/proc/thread-self/net");
    ProcProcessInfo processes;
    ConnectionMonitor monitor(*tables, processes, test_ip_tables(), system_utc_clock());
    auto [tx, rx] = make_channel<MonitorMsg>();
    monitor.poll(tx);
    while (auto m = rx.try_recv()) first_poll.push_back(std::move(*m));
    // The same connections described from the built-in tables (no replacement files there).
    ConnectionMonitor builtin(*tables, processes,
                              std::make_shared<const IpTables>(load_ip_tables(HM_BINARY_DIR "/no-data-folder")),
                              system_utc_clock());
    builtin.poll(tx);
    while (auto m = rx.try_recv()) builtin_poll.push_back(std::move(*m));
    v4.close_all();
    monitor.poll(tx);
    while (auto m = rx.try_recv()) after_close.push_back(std::move(*m));
    v6.close_all();
    local.close_all();
    ::close(udp);
    return std::string();
  });
  if (failure == "skip") GTEST_SKIP() << "no permission to make a network namespace";
  ASSERT_EQ(failure, "");

  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  auto pid = static_cast<std::uint32_t>(::getpid());
  std::vector<Connection> news;
  for (const auto& m : first_poll)
    if (auto* n = std::get_if<NewConn>(&m)) news.push_back(n->conn);
  ASSERT_EQ(news.size(), 4u);  // both ends of the IPv4 and of the IPv6 connection
  IpAddr g4 = *parse_ip(kGlobalV4);
  bool client_side = false, server_side = false, v6_seen = false;
  for (const auto& c : news) {
    EXPECT_EQ(c.pid, pid);
    EXPECT_EQ(c.exe_path, exe);
    EXPECT_EQ(c.process_name, std::filesystem::path(exe).filename().string());
    EXPECT_EQ(c.proto, Proto::Tcp);
    EXPECT_EQ(c.state, 5u);
    if (c.remote_addr == g4 && c.remote_port == v4.server_port && c.local_addr.port == v4.client_port) {
      client_side = true;
      EXPECT_EQ(c.country, "ZZ");
      EXPECT_EQ(c.asn, 64500u);
      EXPECT_EQ(c.org, "Example Net");
    }
    if (c.remote_addr == g4 && c.remote_port == v4.client_port && c.local_addr.port == v4.server_port)
      server_side = true;
    if (c.remote_addr == *parse_ip(kGlobalV6) && c.remote_port == v6.server_port) v6_seen = true;
  }
  EXPECT_TRUE(client_side);
  EXPECT_TRUE(server_side);
  EXPECT_TRUE(v6_seen);
  ASSERT_TRUE(std::holds_alternative<ConnSnapshot>(first_poll.back()));
  EXPECT_EQ(std::get<ConnSnapshot>(first_poll.back()).conns->size(), 4u);

  int described_from_builtin = 0;
  for (const auto& m : builtin_poll)
    if (auto* n = std::get_if<NewConn>(&m); n && n->conn.remote_addr == g4) {
      ++described_from_builtin;
      EXPECT_EQ(n->conn.country, "US");
      EXPECT_TRUE(n->conn.asn.has_value());
      EXPECT_TRUE(n->conn.org.has_value());
    }
  EXPECT_EQ(described_from_builtin, 2);

  // Closed: both ends of the IPv4 connection end; the side that closed first lingers in
  // TIME_WAIT without an owner and is a new connection of "(no owner)".
  int ended = 0;
  bool time_wait = false;
  for (const auto& m : after_close) {
    if (auto* e = std::get_if<ConnEnded>(&m)) {
      ++ended;
      EXPECT_EQ(e->conn.remote_addr, g4);
    }
    if (auto* n = std::get_if<NewConn>(&m))
      if (n->conn.pid == 0 && n->conn.exe_path == "(no owner)" && n->conn.state == 11u) time_wait = true;
  }
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(time_wait);
}

// The kernel hands a socket list out a page at a time; the reader stops at the first read
// short of a page instead of asking once more for the end, and must still get every line,
// also when they fill several pages.
TEST(RealSockets, EveryRowOfAListOfManyPagesIsRead) {
  constexpr int kPairs = 150;  // 301 lines of 150 bytes: eleven pages and a bit
  std::size_t tcp_rows = 0;
  const std::string failure = in_private_network([&] {
    std::string failed;
    TcpPair first = connect_pair(kGlobalV4);
    std::vector<int> fds;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(first.listener, reinterpret_cast<sockaddr*>(&addr), &len);
    for (int i = 1; i < kPairs; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        failed = "connect";
        break;
      }
      fds.push_back(client);
      fds.push_back(::accept(first.listener, nullptr, nullptr));
    }
    auto tables = make_proc_connection_tables("/proc", "/proc/thread-self/net", monitor_keeps_remote);
    for (int reading = 0; reading < 2; ++reading) {  // the second finds the lists unchanged
      tcp_rows = 0;
      for (const SocketRow& row : read_socket_rows(*tables))
        if (row.proto == Proto::Tcp && row.local.ip.is_v4()) ++tcp_rows;
      if (tcp_rows != 2 * kPairs + 1) break;
    }
    first.close_all();
    for (int fd : fds) ::close(fd);
    return failed;
  });
  if (failure == "skip") GTEST_SKIP() << "no permission to make a network namespace";
  ASSERT_EQ(failure, "");
  EXPECT_EQ(tcp_rows, 2u * kPairs + 1);  // both ends of each connection and the listener
}


// What a reader's rows and a monitor's messages say, in an order of their own, for comparing
// two readers; the first-seen time is left out.
using RowFacts = std::tuple<Proto, SocketAddr, SocketAddr, std::optional<std::uint32_t>, std::uint32_t>;
std::vector<RowFacts> sorted_rows(ConnectionTables& tables) {
  std::vector<RowFacts> facts;
  for (const SocketRow& r : read_socket_rows(tables)) facts.emplace_back(r.proto, r.local, r.remote, r.state, r.pid);
  std::ranges::sort(facts);
  return facts;
}
using ConnFacts = std::tuple<int, SocketAddr, IpAddr, std::uint16_t, std::uint32_t, std::optional<std::uint32_t>,
                             std::string, std::string, std::optional<std::string>, std::optional<std::uint32_t>>;
std::vector<ConnFacts> sorted_messages(ConnectionMonitor& monitor) {
  auto [tx, rx] = make_channel<MonitorMsg>();
  monitor.poll(tx);
  std::vector<ConnFacts> facts;
  const auto add = [&](int kind, const Connection& c) {
    facts.emplace_back(kind, c.local_addr, c.remote_addr, c.remote_port, c.pid, c.state, c.exe_path, c.process_name,
                       c.country, c.asn);
  };
  while (auto m = rx.try_recv()) {
    if (auto* n = std::get_if<NewConn>(&*m)) add(0, n->conn);
    if (auto* e = std::get_if<ConnEnded>(&*m)) add(1, e->conn);
    if (auto* snapshot = std::get_if<ConnSnapshot>(&*m))
      for (const Connection& c : *snapshot->conns) add(2, c);
  }
  std::ranges::sort(facts);
  return facts;
}

// The kernel's binary dump and the text lists describe the same sockets: both readers give the
// same rows (states, owners, IPv4-mapped addresses, UDP, listening and closing sockets) and the
// monitor the same messages, from the first poll through a change.
TEST(RealSockets, TheDiagnosticsDumpAndTheTextListsGiveTheSameRowsAndMessages) {
  std::vector<RowFacts> text_rows, dump_rows, text_rows_wanted, dump_rows_wanted;
  std::vector<ConnFacts> text_first, dump_first, text_later, dump_later;
  bool dumped = true;
  const std::string failure = in_private_network([&] {
    TcpPair v4 = connect_pair(kGlobalV4), v6 = connect_pair(kGlobalV6), local = connect_pair("127.0.0.1");
    TcpPair closing = connect_pair(kGlobalV4);
    // An IPv6 socket connected to the IPv4 listener through its mapped address.
    int mapped = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in listener{};
    socklen_t len = sizeof listener;
    ::getsockname(v4.listener, reinterpret_cast<sockaddr*>(&listener), &len);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = listener.sin_port;
    ::inet_pton(AF_INET6, "::ffff:11.22.33.44", &to.sin6_addr);
    if (::connect(mapped, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::string("mapped connect");
    const int mapped_server = ::accept(v4.listener, nullptr, nullptr);
    int udp4 = ::socket(AF_INET, SOCK_DGRAM, 0), udp6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    ::bind(udp6, reinterpret_cast<sockaddr*>(&any6), sizeof any6);
    sockaddr_in udp_to{};
    udp_to.sin_family = AF_INET;
    udp_to.sin_port = htons(53);
    ::inet_pton(AF_INET, kGlobalV4, &udp_to.sin_addr);
    ::connect(udp4, reinterpret_cast<sockaddr*>(&udp_to), sizeof udp_to);

    auto diag_lists = std::make_unique<SockDiagSocketLists>(std::make_unique<ProcSocketLists>("/proc/thread-self/net"));
    const SockDiagSocketLists& diag = *diag_lists;
    LinuxConnectionTables dump(std::move(diag_lists), "/proc");
    auto text = make_proc_connection_tables("/proc", "/proc/thread-self/net");
    text_rows = sorted_rows(*text);
    dump_rows = sorted_rows(dump);
    dumped = diag.dumps(SocketList::Tcp4) && diag.dumps(SocketList::Tcp6);

    LinuxConnectionTables dump_wanted(std::make_unique<SockDiagSocketLists>(
                                          std::make_unique<ProcSocketLists>("/proc/thread-self/net")),
                                      "/proc", monitor_keeps_remote);
    auto text_wanted = make_proc_connection_tables("/proc", "/proc/thread-self/net", monitor_keeps_remote);
    ProcProcessInfo processes;
    ConnectionMonitor text_monitor(*text_wanted, processes, test_ip_tables(), system_utc_clock());
    ConnectionMonitor dump_monitor(dump_wanted, processes, test_ip_tables(), system_utc_clock());
    text_first = sorted_messages(text_monitor);
    dump_first = sorted_messages(dump_monitor);
    text_rows_wanted = sorted_rows(*text_wanted);
    dump_rows_wanted = sorted_rows(dump_wanted);

    // The side that closes first lingers in TIME_WAIT, without an owner.
    ::close(closing.client);
    ::close(closing.server);
    ::close(closing.listener);
    TcpPair added = connect_pair(kGlobalV6);
    text_later = sorted_messages(text_monitor);
    dump_later = sorted_messages(dump_monitor);
    for (TcpPair* p : {&v4, &v6, &local, &added}) p->close_all();
    for (int fd : {mapped, mapped_server, udp4, udp6}) ::close(fd);
    return std::string();
  });
  if (failure == "skip") GTEST_SKIP() << "no permission to make a network namespace";
  ASSERT_EQ(failure, "");
  if (!dumped) GTEST_SKIP() << "this kernel does not dump TCP sockets through socket diagnostics";

  EXPECT_GE(text_rows.size(), 14u);  // 5 pairs and 3 listeners (TCP), 2 UDP sockets
  EXPECT_EQ(dump_rows, text_rows);
  EXPECT_EQ(dump_rows_wanted, text_rows_wanted);
  EXPECT_EQ(text_first.size(), 2u * 4 * 2);  // both ends of 4 global pairs, new and in the snapshot
  EXPECT_EQ(dump_first, text_first);
  EXPECT_EQ(dump_later, text_later);
  const auto time_wait = [](const ConnFacts& f) { return std::get<5>(f) == 11u && std::get<6>(f) == "(no owner)"; };
  EXPECT_TRUE(std::ranges::any_of(dump_later, time_wait));
}

// Where no socket-diagnostics socket can be made, every list is read from the text lists.
TEST(SockDiagSocketLists, WithoutANetlinkSocketEveryListComesFromTheTextLists) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "net");
  for (const char* name : {"tcp", "tcp6", "udp", "udp6"}) std::ofstream(dir.path() / "net" / name) << "header\n";
  std::ofstream(dir.path() / "net" / "tcp")
      << "header\n   0: 0A00000A:D2F0 08080808:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 1002\n";
  // The sanitizers' type check opens descriptors of its own the first time it meets the class;
  // met once here, it needs none below.
  { SockDiagSocketLists met(std::make_unique<ProcSocketLists>(dir.path() / "net")); }
  // No descriptor left: the socket cannot be made.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none = limit;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  SockDiagSocketLists lists(std::make_unique<ProcSocketLists>(dir.path() / "net"));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  SocketListSet read;
  std::array<bool, 4> readable{};
  lists.read(read, readable);
  for (SocketList list : ALL_SOCKET_LISTS) EXPECT_FALSE(lists.dumps(list));
  EXPECT_EQ(readable, (std::array<bool, 4>{true, true, true, true}));
  ASSERT_EQ(read[0].size(), 1u);
  EXPECT_EQ(read[0][0].inode, 1002u);
  EXPECT_EQ(read[0][0].remote_port, 443);
  EXPECT_TRUE(read[1].empty());
}

}  // namespace
}  // namespace hm
