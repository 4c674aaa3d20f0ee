// Socket owners found on this machine's /proc, where a look at a process reads only the
// descriptor numbers that may have changed since the last look instead of its whole folder:
// all but those of its sockets that are still listed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "monitor/monitor.hpp"
#include "monitor/socket_rows.hpp"
#include "platform/linux/connection_tables.hpp"
#include "private_network.hpp"

namespace hm {
namespace {

using testing::connect_pair;
using testing::in_private_network;
using testing::kGlobalV4;
using testing::TcpPair;

// A connection to `listener`: the client's descriptor and port, and the accepted descriptor.
struct Connected {
  int client = -1, server = -1;
  std::uint16_t port = 0;
};
Connected connect_to(int listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Connected c;
  c.client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return c;
  c.server = ::accept(listener, nullptr, nullptr);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(c.client, reinterpret_cast<sockaddr*>(&local), &len);
  c.port = ntohs(local.sin_port);
  return c;
}

// Closed at once, without a row left behind in TIME_WAIT.
void close_now(int fd) {
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd);
}

// The owner of the client side of the connection from local port `port`, in a new reading.
std::uint32_t owner_of_client(ConnectionTables& tables, std::uint16_t port) {
  for (const SocketRow& row : read_socket_rows(tables))
    if (row.proto == Proto::Tcp && row.local.port == port) return row.pid;
  return 0;
}

TEST(RealSocketOwners, NewSocketsAreFoundWhereverTheirNumberIs) {
  // Connections of this process, both ends, open throughout: enough that reading its whole
  // folder stands far above what the other processes of a busy machine add to a look.
  constexpr int kHeld = 5000;
  constexpr int kFarNumber = 15000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max <= static_cast<rlim_t>(kFarNumber)) GTEST_SKIP() << "too few descriptors allowed";
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::vector<pid_t> children;
  struct Case {
    const char* what;
    std::function<Connected(int listener, std::vector<Connected>& made)> connect;
    bool quick;  // found without reading every descriptor of this process
  };
  const Case cases[] = {
      {"the lowest free number", [](int listener, std::vector<Connected>&) { return connect_to(listener); }, true},
      {"the number of a socket just closed",
       [](int listener, std::vector<Connected>& made) {
         close_now(made.back().client);
         close_now(made.back().server);
         made.pop_back();
         return connect_to(listener);
       },
       true},
      {"a number far above the others",
       [](int listener, std::vector<Connected>&) {
         Connected c = connect_to(listener);
         if (::dup2(c.client, kFarNumber) < 0) return Connected{};
         ::close(c.client);
         c.client = kFarNumber;
         return c;
       },
       false},
      {"the number of a socket that lives on in another process",
       [&children](int listener, std::vector<Connected>& made) {
         // A child keeps a copy of the last connection; this process puts a new one in its place.
         const pid_t child = ::fork();
         if (child == 0) {
           ::pause();
           ::_exit(0);
         }
         children.push_back(child);
         Connected c = connect_to(listener);
         const int number = made.back().client;
         if (::dup2(c.client, number) < 0) return Connected{};
         ::close(c.client);
         c.client = number;
         made.back().client = -1;
         return c;
       },
       false},
  };

  struct Result {
    std::uint32_t owner;
    std::uint64_t links_read;
  };
  std::vector<Result> results;
  const std::string failure = in_private_network([&] {
    TcpPair first = connect_pair(kGlobalV4);
    if (first.client < 0) return std::string("connect");
    auto tables = make_sock_diag_connection_tables("/proc", "/proc/thread-self/net", monitor_keeps_remote);
    read_socket_rows(*tables);
    std::vector<Connected> made;
    for (int i = 0; i < kHeld; ++i) made.push_back(connect_to(first.listener));
    read_socket_rows(*tables);
    made.push_back(Connected{first.client, first.server, first.client_port});
    for (const Case& c : cases) {
      const Connected connected = c.connect(first.listener, made);
      const std::uint64_t before = tables->links_read();
      const std::uint32_t owner = owner_of_client(*tables, connected.port);
      results.push_back({owner, tables->links_read() - before});
      made.push_back(connected);
    }
    for (const Connected& c : made)
      for (int fd : {c.client, c.server})
        if (fd >= 0) ::close(fd);
    ::close(first.listener);
    return std::string();
  });
  for (pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  if (failure == "skip") GTEST_SKIP() << "no permission to make a network namespace";
  ASSERT_EQ(failure, "");

  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(results[i].owner, static_cast<std::uint32_t>(::getpid()));
    // A reading that lists this process's folder reads each of its 2 * kHeld links; one that
    // reads only the numbers that may have changed stays far below that, with room for the new
    // descriptors of other processes looked at before this one.
    if (cases[i].quick) {
      EXPECT_LT(results[i].links_read, kHeld / 2u);
    }
  }
}

}  // namespace
}  // namespace hm
