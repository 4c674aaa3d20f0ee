#include "monitor/monitor.hpp"

#include <algorithm>
#include <vector>

#include "monitor/socket_rows.hpp"

namespace hm {

std::chrono::milliseconds poll_interval(std::uint64_t poll_interval_ms) {
  std::uint64_t ms = std::clamp(poll_interval_ms, MIN_POLL_INTERVAL_MS, MAX_POLL_INTERVAL_MS);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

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

ConnectionMonitor::ConnectionMonitor(ConnectionTables& tables, ProcessInfo& processes, RemoteLookup lookup,
                                     UtcClock clock)
    : tables_(tables), processes_(processes), lookup_(std::move(lookup)), clock_(std::move(clock)) {}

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
  else
    names.path = processes_.image_path(pid).value_or("");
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
    if (lookup_.is_non_global(row.remote.ip)) continue;
    current.insert_or_assign(ConnKey{row.local, row.remote, row.pid, row.proto}, &row);
  }

  std::unordered_map<std::uint32_t, std::uint64_t> start_times;
  for (const auto& [key, row] : current) {
    if (auto it = known_.find(key); it != known_.end()) {
      it->second.state = row->state;
      continue;
    }
    const ProcessNames& names = process_names(row->pid, start_times);
    RemoteFacts facts = lookup_.facts(row->remote.ip);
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
    conn.country = std::move(facts.country);
    conn.state = row->state;
    if (facts.asn && facts.org) {
      conn.asn = facts.asn;
      conn.org = std::move(facts.org);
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
                      const std::function<std::uint64_t()>& poll_interval_ms, const Sleeper& sleep) {
  for (;;) {
    std::chrono::milliseconds interval = poll_interval(poll_interval_ms());
    if (!monitor.poll(out)) return;
    sleep(interval);
  }
}

}  // namespace hm
