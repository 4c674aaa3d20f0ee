#pragma once
// Real connections in a private network namespace whose loopback carries global-looking
// addresses, so that a connection to "the internet" never leaves the machine.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace hm::testing {

inline constexpr const char* kGlobalV4 = "11.22.33.44";
inline constexpr const char* kGlobalV6 = "2001:db8::10";

// Brings the loopback of the calling thread's network namespace up and adds the two addresses.
inline bool set_up_loopback() {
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
inline TcpPair connect_pair(const char* ip) {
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
inline std::string in_private_network(const std::function<std::string()>& body) {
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

}  // namespace hm::testing
