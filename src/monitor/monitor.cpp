/*
 * Polls the socket tables and turns their rows into connection messages. poll reads the rows; when
 * they differ from the last poll's, match_in_order pairs rows with last poll's rows. track then
 * updates known_ (key to list index and last-seen poll) and the shared list. New global
 * connections are described and sent as NewConn, missing ones are removed and sent as ConnEnded,
 * and state changes are written in place. Each poll ends with a ConnSnapshot, given a new version
 * only on change. run_monitor_loop repeats poll and sleep until the settings cannot be read or a
 * send fails.
 */
#include "monitor/monitor.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/in_order_match.hpp"
#include "lokar/range_set.hpp"
#include "monitor/socket_rows.hpp"

namespace hm {

std::chrono::milliseconds poll_interval(std::uint64_t poll_interval_ms) {
  std::uint64_t ms = std::clamp(poll_interval_ms, MIN_POLL_INTERVAL_MS, MAX_POLL_INTERVAL_MS);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

bool monitor_keeps_remote(const IpAddr& remote) { return !is_non_global_ip(remote); }

std::uint64_t lifetime_ms(UtcTime first_seen, UtcTime now) {
  // A clock that stepped back gives 0 instead of a wrapped huge value.
  if (now < first_seen) return 0;
  std::int64_t secs = now.secs - first_seen.secs;
  std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(first_seen.nanos);
  // Borrows a second when the nanoseconds go negative. Example: 5.9 s to 7.1 s gives secs 2 and
  // nanos −800 000 000, then 1 and 200 000 000, so 1200 ms.
  if (nanos < 0) {
    --secs;
    nanos += 1'000'000'000;
  }
  return static_cast<std::uint64_t>(secs) * 1000 + static_cast<std::uint64_t>(nanos / 1'000'000);
}

ConnectionMonitor::ConnectionMonitor(ConnectionTables& tables, ProcessInfo& processes,
                                     std::shared_ptr<const IpTables> ip_tables, UtcClock clock)
    : tables_(tables), processes_(processes), ip_tables_(std::move(ip_tables)), clock_(std::move(clock)) {}

const ConnectionMonitor::ProcessNames& ConnectionMonitor::process_names(
    std::uint32_t pid, std::unordered_map<std::uint32_t, std::uint64_t>& start_times) {
  ProcessKey key{pid, 0};
  // Pids 0 and 4 get fixed paths and skip the start-time lookup; other pids are keyed with their
  // start time, so a reused pid is looked up again.
  if (pid != 0 && pid != 4) {
    auto [it, inserted] = start_times.try_emplace(pid, 0);
    // start_times lives for one poll, so each pid's start time is asked for once per poll; a
    // failed lookup counts as 0.
    if (inserted) it->second = processes_.start_time(pid).value_or(0);
    key.start_time = it->second;
  }
  if (auto it = process_cache_.find(key); it != process_cache_.end()) return it->second;
  ProcessNames names;
  if (pid == 4)
    names.path = SYSTEM_PROCESS_PATH;
  else if (pid == 0)
    names.path = NO_OWNER_PATH;
  else if (auto path = processes_.image_path(pid))
    names.path = std::move(*path);
  else if (path.error() == ImagePathError::Unreadable)
    names.path = UNREADABLE_PATH;
  // Any other path failure leaves the path empty, and process_name_of returns it unchanged.
  names.name = process_name_of(names.path);
  // The reference into process_cache_ stays valid until poll clears the cache after track is done.
  return process_cache_.emplace(key, std::move(names)).first->second;
}

bool ConnectionMonitor::poll(Sender<MonitorMsg>& out) {
  read_socket_rows(tables_, rows_, table_buffer_);
  // Rows equal to the last poll's give what that poll gave: no connection new or gone, and
  // every state as it is.
  bool changed = false;
  // The first poll always counts as a change, so receivers get a fresh version even for an empty
  // list.
  if (!list_) {
    list_ = std::make_shared<std::vector<Connection>>();
    changed = true;
  }
  // polls_ == 0 forces the first track even when the first read equals the empty last_rows_.
  if (rows_ != last_rows_ || polls_ == 0) {
    match_in_order<SocketRow>(last_rows_, rows_, matches_);
    if (!track(rows_, out, changed)) return false;
    // This poll's rows and their Known pointers become the next poll's last ones, reusing both
    // buffers.
    std::swap(rows_, last_rows_);
    std::swap(known_of_row_, known_of_last_row_);
  }
  if (changed) list_version_ = new_snapshot_version();
  if (!out.send(ConnSnapshot::sharing(list_, list_version_))) return false;
  if (process_cache_.size() > PID_CACHE_LIMIT) process_cache_.clear();
  return true;
}

std::vector<Connection>& ConnectionMonitor::list_to_change(bool& changed) {
  changed = true;
  // A receiver still holds the list, so it is copied before writing and the receiver's version
  // stays as it was.
  if (list_.use_count() > 1) {
    list_ = std::make_shared<std::vector<Connection>>(*list_);
  } else {
    // The receivers that held the list are done with it: what they read happened before they
    // let it go.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *list_;
}

bool ConnectionMonitor::track(const std::vector<SocketRow>& rows, Sender<MonitorMsg>& out, bool& changed) {
  // Only TCP connections to global addresses remain: the unspecified remote of UDP and
  // listening sockets is non-global too. A later row with an equal key wins. A known key
  // passed that test when it was new, and so did a row equal to a kept row of the last poll.
  const std::uint64_t poll_number = ++polls_;
  // Rows without a kept connection stay nullptr, so next poll drops their matched rows without a
  // lookup.
  known_of_row_.assign(rows.size(), nullptr);
  std::unordered_map<ConnKey, const SocketRow*> fresh;
  std::vector<std::size_t> fresh_rows;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SocketRow& row = rows[i];
    Known* known = nullptr;
    if (matches_[i] != NO_MATCH) {
      known = known_of_last_row_[matches_[i]];
      // nullptr means the matching row of the last poll was dropped, so this row is dropped as
      // well.
      if (known == nullptr) continue;
    } else {
      ConnKey key{row.local, row.remote, row.pid, row.proto};
      if (auto it = known_.find(key); it != known_.end()) {
        known = &it->second;
      } else {
        if (monitor_keeps_remote(row.remote.ip)) {
          // insert_or_assign lets a later row with an equal key replace the earlier one.
          fresh.insert_or_assign(std::move(key), &row);
          fresh_rows.push_back(i);
        }
        continue;
      }
    }
    if ((*list_)[known->index].state != row.state) list_to_change(changed)[known->index].state = row.state;
    // Several rows can map to one connection, so seen counts each connection once per poll.
    if (known->seen_in_poll != poll_number) ++seen;
    known->seen_in_poll = poll_number;
    known_of_row_[i] = known;
  }

  std::unordered_map<std::uint32_t, std::uint64_t> start_times;
  // The map's iteration order decides the order of NewConn messages and list positions.
  for (const auto& [key, row] : fresh) {
    const ProcessNames& names = process_names(row->pid, start_times);
    std::optional<CountryCode> country = lookup_country(*ip_tables_, row->remote.ip);
    std::optional<AsnMatch> asn = lookup_asn(*ip_tables_, row->remote.ip);
    ++described_;
    Connection conn;
    conn.timestamp = clock_();
    conn.pid = row->pid;
    conn.process_name = names.name;
    conn.exe_path = names.path;
    conn.proto = row->proto;
    conn.local_addr = row->local;
    conn.remote_addr = row->remote.ip;
    conn.remote_port = row->remote.port;
    if (country) conn.country = std::string(country->data(), country->size());
    conn.state = row->state;
    if (asn) {
      conn.asn = asn->asn;
      conn.org = std::string(asn->org);
    }
    std::vector<Connection>& list = list_to_change(changed);
    // The index recorded is the position push_back is about to use.
    known_.emplace(key, Known{list.size(), poll_number});
    list.push_back(conn);
    if (!out.send(NewConn{std::move(conn)})) return false;
  }
  for (std::size_t i : fresh_rows) {
    const SocketRow& row = rows[i];
    // Every fresh row's key is in known_ now, duplicates included, so find cannot miss.
    known_of_row_[i] = &known_.find(ConnKey{row.local, row.remote, row.pid, row.proto})->second;
  }

  // Every connection was listed again when as many were seen as are known.
  if (seen + fresh.size() == known_.size()) return true;
  std::vector<ConnKey> gone;
  for (const auto& [key, known] : known_)
    if (known.seen_in_poll != poll_number) gone.push_back(key);
  for (const ConnKey& key : gone) {
    // The last connection of the list takes the place of the one gone.
    std::vector<Connection>& list = list_to_change(changed);
    // The key is extracted before the move, so the moved connection's lookup finds its own entry.
    // Example: list [A,B,C], B gone: C moves to index 1 and its index becomes 1.
    const std::size_t index = known_.extract(key).mapped().index;
    Connection conn = std::move(list[index]);
    if (index + 1 != list.size()) {
      list[index] = std::move(list.back());
      known_.find(conn_key(list[index]))->second.index = index;
    }
    list.pop_back();
    const std::uint64_t lifetime = lifetime_ms(conn.timestamp, clock_());
    if (!out.send(ConnEnded{lifetime, std::move(conn)})) return false;
  }
  return true;
}

void run_monitor_loop(ConnectionMonitor& monitor, Sender<MonitorMsg>& out,
                      const std::function<std::optional<std::uint64_t>()>& poll_interval_ms, const Sleeper& sleep) {
  for (;;) {
    // Read every round, so a changed interval applies from the next sleep; no value ends the loop.
    std::optional<std::uint64_t> setting = poll_interval_ms();
    if (!setting) return;
    std::chrono::milliseconds interval = poll_interval(*setting);
    if (!monitor.poll(out)) return;
    sleep(interval);
  }
}

void run_monitor(Sender<MonitorMsg> out, std::shared_ptr<SettingsStore> settings,
                 std::shared_ptr<const IpTables> ip_tables, MonitorPlatform platform) {
  ConnectionMonitor monitor(*platform.tables, *platform.processes, std::move(ip_tables), std::move(platform.clock));
  Sleeper sleep = platform.sleep ? std::move(platform.sleep)
                                 : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  run_monitor_loop(
      monitor, out,
      [&]() -> std::optional<std::uint64_t> {
        // A failed read of the settings ends the monitor.
        auto state = settings->try_read();
        if (!state) return std::nullopt;
        return (**state).config.poll_interval_ms;
      },
      sleep);
}

}  // namespace hm
