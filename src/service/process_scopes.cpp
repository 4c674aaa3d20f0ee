#include "service/process_scopes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace hm {

namespace {

// SO_PEERPIDFD (Linux 6.5), newer than the C library's headers here.
constexpr int PEER_PIDFD_OPTION = 77;

struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Field 22 of /proc/PID/stat; the command name before it may hold spaces and parentheses.
std::optional<std::uint64_t> start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(after_name + 1));
  std::string field;
  for (int i = 3; i < 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

}  // namespace

std::optional<ProcessIdentity> peer_process(int fd, pid_t pid, uid_t uid) {
  if (pid <= 0) return std::nullopt;
  OwnedFd pidfd;
  socklen_t size = sizeof pidfd.fd;
  if (::getsockopt(fd, SOL_SOCKET, PEER_PIDFD_OPTION, &pidfd.fd, &size) != 0) {
    // The process that connected is gone (or never seen): nobody's. Only a kernel without the
    // option leaves the pid to look up, as close to the connect as can be.
    pidfd.fd = -1;
    if (errno != ENOPROTOOPT) return std::nullopt;
    pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd.fd < 0) return std::nullopt;
  }
  const auto start = start_time_of(pid);
  // Read while the pidfd's process was alive, the start time is that process's: its pid cannot
  // have gone to another yet.
  pollfd ended{pidfd.fd, POLLIN, 0};
  if (!start || ::poll(&ended, 1, 0) != 0) return std::nullopt;
  return ProcessIdentity{pid, *start, uid};
}

std::uint64_t ProcessScopes::hold(const std::optional<ProcessIdentity>& process) {
  std::lock_guard lock(mutex_);
  if (!process) return next_++;
  auto [it, fresh] = by_process_.try_emplace(*process, Held{next_, 0});
  if (fresh) by_scope_.emplace(next_++, *process);
  ++it->second.connections;
  return it->second.scope;
}

void ProcessScopes::release(std::uint64_t scope) {
  std::lock_guard lock(mutex_);
  auto found = by_scope_.find(scope);
  if (found == by_scope_.end()) return;
  auto held = by_process_.find(found->second);
  if (--held->second.connections == 0) {
    by_process_.erase(held);
    by_scope_.erase(found);
  }
}

std::size_t ProcessScopes::held() {
  std::lock_guard lock(mutex_);
  return by_process_.size();
}

}  // namespace hm
