#pragma once
// Real TCP connections for the benchmarks, to a global-looking address in a network namespace
// of their own, so that the monitor keeps every one of them and nothing leaves the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace hm::bench {

inline constexpr const char* CONNECTION_ADDRESS = "11.22.33.44";

inline std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Moves the calling process into a new network namespace whose loopback carries
// CONNECTION_ADDRESS, and makes `count` connections to a listener there. The accepted ends are
// held by a child process; the client ends by this process, or with `clients_in_child` by
// another child. Both children end with this process (or with the program it executes).
// Needs `count` descriptors more than this process has open. Empty when ready, else what failed.
inline std::string open_real_connections(int count, bool clients_in_child) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < static_cast<rlim_t>(count) + 100) return "too few file descriptors allowed";
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &raised);
  if (::unshare(CLONE_NEWNET) != 0) return failed("unshare(CLONE_NEWNET)");
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strcpy(req.ifr_name, "lo");
  ::ioctl(control, SIOCGIFFLAGS, &req);
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(control, SIOCSIFFLAGS, &req) != 0) return failed("loopback up");
  ifreq alias{};
  std::strcpy(alias.ifr_name, "lo:1");
  auto* sin = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  sin->sin_family = AF_INET;
  ::inet_pton(AF_INET, CONNECTION_ADDRESS, &sin->sin_addr);
  if (::ioctl(control, SIOCSIFADDR, &alias) != 0) return failed("loopback address");
  ::close(control);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, CONNECTION_ADDRESS, &addr.sin_addr);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0)
    return failed("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  // Each child tells through its pipe when its ends are all open, and then waits to be killed.
  const auto start_child = [](int& ready_fd, auto&& body) -> pid_t {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      if (!body()) ::_exit(1);
      const char done = 1;
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    ready_fd = ready[0];
    return pid;
  };
  const auto connect_all = [&] {
    for (int i = 0; i < count; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0 || ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    }
    return true;
  };
  int server_ready = -1, clients_ready = -1;
  if (start_child(server_ready, [&] {
        for (int i = 0; i < count; ++i)
          if (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) return false;
        return true;
      }) < 0)
    return failed("fork");
  if (clients_in_child) {
    if (start_child(clients_ready, connect_all) < 0) return failed("fork");
  } else if (!connect_all()) {
    return failed("connect");
  }
  ::close(listener);
  for (const int ready : {server_ready, clients_ready}) {
    if (ready < 0) continue;
    char done = 0;
    const bool ok = ::read(ready, &done, 1) == 1;
    ::close(ready);
    if (!ok) return "a side of the connections could not be opened";
  }
  ::setrlimit(RLIMIT_NOFILE, clients_in_child ? &limit : &raised);
  return "";
}

}  // namespace hm::bench
