#pragma once
// The connection monitor: polls the connection tables, keeps every TCP connection to a global
// address, describes each new one once (process, country, AS number) and reports what changed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/settings_store.hpp"
#include "core/channel.hpp"
#include "core/utc_time.hpp"
#include "lokar/ip_tables.hpp"
#include "monitor/connection.hpp"
#include "monitor/socket_rows.hpp"
#include "platform/connection_table.hpp"
#include "platform/process_info.hpp"

namespace hm {

inline constexpr std::uint64_t MIN_POLL_INTERVAL_MS = 100;
// Longer settings are taken as this, so the sleep never overflows.
inline constexpr std::uint64_t MAX_POLL_INTERVAL_MS = 3'600'000;
inline constexpr std::size_t PID_CACHE_LIMIT = 4096;

// The pause between two polls for a `poll_interval_ms` setting.
std::chrono::milliseconds poll_interval(std::uint64_t poll_interval_ms);

// Whether a row with this remote address is kept (and reported): only global addresses are.
bool monitor_keeps_remote(const IpAddr& remote);

// Whole milliseconds from `first_seen` to `now`; 0 when the clock went back.
std::uint64_t lifetime_ms(UtcTime first_seen, UtcTime now);

class ConnectionMonitor {
 public:
  ConnectionMonitor(ConnectionTables& tables, ProcessInfo& processes, std::shared_ptr<const IpTables> ip_tables,
                    UtcClock clock);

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
  // A known connection: its place in the list of connections, and the number of the last
  // poll that listed it.
  struct Known {
    std::size_t index;
    std::uint64_t seen_in_poll = 0;
  };
  // Follows the connections through this poll's rows: `NewConn` for each new one, `ConnEnded`
  // for each gone, `changed` set when any came, went or changed state; false as soon as a
  // send fails.
  bool track(const std::vector<SocketRow>& rows, Sender<MonitorMsg>& out, bool& changed);
  // The list of connections, to be changed: a copy of its own while a receiver still holds it.
  std::vector<Connection>& list_to_change(bool& changed);
  // `start_times` holds the start times already asked for in this poll, one query per process.
  const ProcessNames& process_names(std::uint32_t pid, std::unordered_map<std::uint32_t, std::uint64_t>& start_times);

  ConnectionTables& tables_;
  ProcessInfo& processes_;
  std::shared_ptr<const IpTables> ip_tables_;
  UtcClock clock_;
  std::unordered_map<ConnKey, Known> known_;
  std::uint64_t polls_ = 0;
  // This poll's rows and the last poll's, and the room the tables are read into: kept, so a
  // poll allocates nothing for them, and a poll whose rows are the last poll's changes nothing.
  std::vector<SocketRow> rows_, last_rows_;
  std::vector<std::uint8_t> table_buffer_;
  // The known connection of each row of this poll and of the last (null for a row not kept):
  // a row equal to one of the last poll, met where the list's order puts it, needs no lookup.
  std::vector<Known*> known_of_row_, known_of_last_row_;
  std::vector<std::size_t> matches_;
  // Every known connection, the list of the snapshots. Changed in place when no receiver holds
  // it any more, else copied first; its version changes with it.
  std::shared_ptr<std::vector<Connection>> list_;
  std::uint64_t list_version_ = 0;
  // Keyed by pid and start time, so a later process on a reused pid is looked up afresh.
  std::unordered_map<ProcessKey, ProcessNames, ProcessKeyHash> process_cache_;
  std::uint64_t described_ = 0;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Polls until a send fails, sleeping between polls for the interval of the setting read by
// `poll_interval_ms` before each poll; also ends when that gives none (settings unreadable).
void run_monitor_loop(ConnectionMonitor& monitor, Sender<MonitorMsg>& out,
                      const std::function<std::optional<std::uint64_t>()>& poll_interval_ms, const Sleeper& sleep);

// What the monitor thread uses of the system.
struct MonitorPlatform {
  std::unique_ptr<ConnectionTables> tables;
  std::unique_ptr<ProcessInfo> processes;
  UtcClock clock = system_utc_clock();
  Sleeper sleep;  // the real sleep when empty
};

// The monitor thread's body: returns once a send fails, or when the settings lock is found
// poisoned (the rest of the program goes on without connection updates).
void run_monitor(Sender<MonitorMsg> out, std::shared_ptr<SettingsStore> settings,
                 std::shared_ptr<const IpTables> ip_tables, MonitorPlatform platform);

}  // namespace hm
