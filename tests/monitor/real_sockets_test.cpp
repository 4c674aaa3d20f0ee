// The monitor on this machine's real tables: connections made inside a private network
// namespace whose loopback carries global-looking addresses, so nothing leaves the machine.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "ip_tables_fixture.hpp"
#include "monitor/monitor.hpp"
#include "monitor/socket_rows.hpp"
#include "platform/linux/connection_tables.hpp"
#include "platform/linux/proc_process_info.hpp"

namespace hm {
namespace {

constexpr const char* kGlobalV4 = "11.22.33.44";
constexpr const char* kGlobalV6 = "2001:db8::10";

// Brings the loopback of the calling thread's network namespace up and adds the two addresses.
bool set_up_loopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::strcpy(req.ifr_name, "lo");
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) return false;
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) return false;
  ifreq alias{};
  std::strcpy(alias.ifr_name, "lo:1");
  auto* sin = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  sin->sin_family = AF_INET;
  ::inet_pton(AF_INET, kGlobalV4, &sin->sin_addr);
  if (::ioctl(fd, SIOCSIFADDR, &alias) != 0) return false;
  ::close(fd);

  struct {
    in6_addr addr;
    std::uint32_t prefix_len;
    int ifindex;
  } req6{};
  ::inet_pton(AF_INET6, kGlobalV6, &req6.addr);
  req6.prefix_len = 128;
  req6.ifindex = static_cast<int>(::if_nametoindex("lo"));
  int fd6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
  bool ok = fd6 >= 0 && ::ioctl(fd6, SIOCSIFADDR, &req6) == 0;
  ::close(fd6);
  return ok;
}

struct TcpPair {
  int listener = -1, client = -1, server = -1;
  std::uint16_t server_port = 0, client_port = 0;
  void close_all() {
    for (int fd : {client, server, listener})
      if (fd >= 0) ::close(fd);
  }
};

// A listener on `ip` and one connection to it; sockaddr storage covers both families.
TcpPair connect_pair(const char* ip) {
  TcpPair p;
  sockaddr_storage addr{};
  socklen_t len;
  int family = std::strchr(ip, ':') ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  p.listener = ::socket(family, SOCK_STREAM, 0);
  // A fresh IPv6 address is tentative for a moment and cannot be bound yet.
  int bound = -1;
  for (int attempt = 0; attempt < 300 && bound != 0; ++attempt) {
    bound = ::bind(p.listener, reinterpret_cast<sockaddr*>(&addr), len);
    if (bound != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (bound != 0 || ::listen(p.listener, 8) != 0) return p;
  ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // While the address is still settling, a connection to it can be refused too: try again
  // with a fresh socket, as for the bind.
  for (int attempt = 0; attempt < 300; ++attempt) {
    p.client = ::socket(family, SOCK_STREAM, 0);
    if (::connect(p.client, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
    ::close(p.client);
    p.client = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (p.client < 0) return p;
  p.server = ::accept(p.listener, nullptr, nullptr);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(p.client, reinterpret_cast<sockaddr*>(&local), &local_len);
  auto port_of = [](const sockaddr_storage& s) {
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
  };
  p.server_port = port_of(addr);
  p.client_port = port_of(local);
  return p;
}

// Runs `body` on a thread of its own in a private network namespace whose loopback is up; what
// failed ("skip" where no namespace can be made), or "".
std::string in_private_network(const std::function<std::string()>& body) {
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "skip";
      return;
    }
    if (!set_up_loopback()) {
      failure = "cannot set up the namespace's loopback";
      return;
    }
    failure = body();
  }).join();
  return failure;
}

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

}  // namespace
}  // namespace hm
