#include "monitor/monitor.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "lokar/range_set.hpp"
#include "monitor/socket_rows.hpp"

namespace hm {

std::chrono::milliseconds poll_interval(std::uint64_t poll_interval_ms) {
  std::uint64_t ms = std::clamp(poll_interval_ms, MIN_POLL_INTERVAL_MS, MAX_POLL_INTERVAL_MS);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

bool monitor_keeps_remote(const IpAddr& remote) { return !is_non_global_ip(remote); }

std::uint64_t lifetime_ms(UtcTime first_seen, UtcTime now) {
  if (now < first_seen) return 0;
  std::int64_t secs = now.secs - first_seen.secs;
  std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(first_seen.nanos);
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
  if (pid != 0 && pid != 4) {
    auto [it, inserted] = start_times.try_emplace(pid, 0);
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
  names.name = process_name_of(names.path);
  return process_cache_.emplace(key, std::move(names)).first->second;
}

bool ConnectionMonitor::poll(Sender<MonitorMsg>& out) {
  // Only TCP connections to global addresses remain: the unspecified remote of UDP and
  // listening sockets is non-global too. A later row with an equal key wins.
  std::vector<SocketRow> rows = read_socket_rows(tables_);
  std::unordered_map<ConnKey, const SocketRow*> current;
  current.reserve(rows.size());
  for (const SocketRow& row : rows) {
    if (!monitor_keeps_remote(row.remote.ip)) continue;
    current.insert_or_assign(ConnKey{row.local, row.remote, row.pid, row.proto}, &row);
  }

  std::unordered_map<std::uint32_t, std::uint64_t> start_times;
  for (const auto& [key, row] : current) {
    if (auto it = known_.find(key); it != known_.end()) {
      it->second.state = row->state;
      continue;
    }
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
    known_.emplace(key, conn);
    if (!out.send(NewConn{std::move(conn)})) return false;
  }

  std::vector<ConnKey> gone;
  for (const auto& [key, conn] : known_)
    if (!current.contains(key)) gone.push_back(key);
  for (const ConnKey& key : gone) {
    auto node = known_.extract(key);
    std::uint64_t lifetime = lifetime_ms(node.mapped().timestamp, clock_());
    if (!out.send(ConnEnded{lifetime, std::move(node.mapped())})) return false;
  }

  ConnSnapshot snapshot;
  snapshot.conns.reserve(known_.size());
  for (const auto& [key, conn] : known_) snapshot.conns.push_back(conn);
  if (!out.send(std::move(snapshot))) return false;

  if (process_cache_.size() > PID_CACHE_LIMIT) process_cache_.clear();
  return true;
}

void run_monitor_loop(ConnectionMonitor& monitor, Sender<MonitorMsg>& out,
                      const std::function<std::optional<std::uint64_t>()>& poll_interval_ms, const Sleeper& sleep) {
  for (;;) {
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
        auto state = settings->try_read();
        if (!state) return std::nullopt;
        return (**state).config.poll_interval_ms;
      },
      sleep);
}

}  // namespace hm
