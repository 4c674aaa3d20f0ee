#pragma once
// Whose dynamic filters a connection sees. Connections of one client process share a scope, and a
// process is its pid together with its start time and its user: a pid the kernel gave again to
// another process, of this user or another, never reaches the first one's filters.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace hm {

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // in clock ticks since boot, as /proc/PID/stat gives it
  uid_t uid = 0;
  auto operator<=>(const ProcessIdentity&) const = default;
};

// The identity of the process at the other end of a connected Unix socket, read through a pidfd
// of the peer so that it is the process that connected; nothing when that process is not seen
// from here (another pid namespace) or has ended.
std::optional<ProcessIdentity> peer_process(int fd, pid_t pid, uid_t uid);

class ProcessScopes {
 public:
  // The scope of a new connection of `process` (none: a scope of its own), held until `release`.
  std::uint64_t hold(const std::optional<ProcessIdentity>& process);
  void release(std::uint64_t scope);
  std::size_t held();

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  struct Held {
    std::uint64_t scope;
    std::size_t connections;
  };
  std::map<ProcessIdentity, Held> by_process_;
  std::map<std::uint64_t, ProcessIdentity> by_scope_;
};

}  // namespace hm
