#pragma once
// The connection monitor: polls the connection tables, keeps every TCP connection to a global
// address, describes each new one once (process, country, AS number) and reports what changed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/channel.hpp"
#include "core/utc_time.hpp"
#include "monitor/connection.hpp"
#include "platform/connection_table.hpp"
#include "platform/process_info.hpp"

namespace hm {

inline constexpr std::uint64_t MIN_POLL_INTERVAL_MS = 100;
// Longer settings are taken as this, so the sleep never overflows.
inline constexpr std::uint64_t MAX_POLL_INTERVAL_MS = 3'600'000;
inline constexpr std::size_t PID_CACHE_LIMIT = 4096;

// The pause between two polls for a `poll_interval_ms` setting.
std::chrono::milliseconds poll_interval(std::uint64_t poll_interval_ms);

// Whole milliseconds from `first_seen` to `now`; 0 when the clock went back.
std::uint64_t lifetime_ms(UtcTime first_seen, UtcTime now);

// What the IP tables tell about a remote address.
struct RemoteFacts {
  std::optional<std::string> country;
  std::optional<std::uint32_t> asn;
  std::optional<std::string> org;
};

struct RemoteLookup {
  // True for addresses never reported (private, loopback and other special-purpose ranges).
  std::function<bool(const IpAddr&)> is_non_global;
  std::function<RemoteFacts(const IpAddr&)> facts;
};

class ConnectionMonitor {
 public:
  ConnectionMonitor(ConnectionTables& tables, ProcessInfo& processes, RemoteLookup lookup, UtcClock clock);

  // One poll: `NewConn` for each connection seen for the first time, `ConnEnded` for each one
  // gone, then one `ConnSnapshot`. False as soon as a send fails.
  bool poll(Sender<MonitorMsg>& out);

  // How many connections were described (process and remote looked up) so far.
  std::uint64_t described() const { return described_; }

 private:
  struct ProcessKey {
    std::uint32_t pid;
    std::uint64_t start_time;
    bool operator==(const ProcessKey&) const = default;
  };
  struct ProcessKeyHash {
    std::size_t operator()(const ProcessKey& k) const noexcept { return k.start_time * 1099511628211ull ^ k.pid; }
  };
  struct ProcessNames {
    std::string path;
    std::string name;
  };

  // `start_times` holds the start times already asked for in this poll, one query per process.
  const ProcessNames& process_names(std::uint32_t pid, std::unordered_map<std::uint32_t, std::uint64_t>& start_times);

  ConnectionTables& tables_;
  ProcessInfo& processes_;
  RemoteLookup lookup_;
  UtcClock clock_;
  std::unordered_map<ConnKey, Connection> known_;
  // Keyed by pid and start time, so a later process on a reused pid is looked up afresh.
  std::unordered_map<ProcessKey, ProcessNames, ProcessKeyHash> process_cache_;
  std::uint64_t described_ = 0;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Polls until a send fails, sleeping between polls for the interval of the setting read by
// `poll_interval_ms` before each poll.
void run_monitor_loop(ConnectionMonitor& monitor, Sender<MonitorMsg>& out,
                      const std::function<std::uint64_t()>& poll_interval_ms, const Sleeper& sleep);

}  // namespace hm
