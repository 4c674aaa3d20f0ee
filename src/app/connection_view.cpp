#include "app/connection_view.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <type_traits>
#include <unordered_set>

namespace hm {

namespace {

std::uint64_t next_view_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

// Numbers texts in the order they are first met.
class Interner {
 public:
  std::uint32_t id(std::string_view text) {
    const auto [it, fresh] = ids_.try_emplace(text, static_cast<std::uint32_t>(texts_.size()));
    if (fresh) texts_.push_back(text);
    return it->second;
  }
  std::string_view text(std::uint32_t id) const { return texts_[id]; }

 private:
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::vector<std::string_view> texts_;
};

// A set of (small number, 32-bit value) pairs in one flat table, sized for `capacity` pairs.
class PairSet {
 public:
  explicit PairSet(std::size_t capacity) {
    std::size_t size = 16;
    while (size < capacity * 2) size *= 2;
    slots_.assign(size, EMPTY);
  }
  // True when the pair was not in the set yet.
  bool insert(std::uint32_t first, std::uint32_t second) {
    const std::uint64_t key = (std::uint64_t{first} << 32) | second;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> 20 & mask;; i = (i + 1) & mask) {
      if (slots_[i] == key) return false;
      if (slots_[i] == EMPTY) {
        slots_[i] = key;
        return true;
      }
    }
  }

 private:
  // No pair has it: first numbers stay far below 2^32 - 1.
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  std::vector<std::uint64_t> slots_;
};

TrafficSummary summarize_traffic(const ConnectionTable& table) {
  TrafficSummary summary;
  // Texts become small numbers first, so telling what a country has already seen costs no
  // allocation per connection. The views point into the table, which outlives the build.
  Interner countries, names, exes;
  std::vector<CountryTraffic> by_country;
  std::vector<ExeTraffic> by_exe;
  PairSet country_names(table.size()), country_exes(table.size()), country_asns(table.size());
  std::size_t order = 0;
  for (const auto& [key, conn] : table) {
    const std::uint32_t exe_id = exes.id(conn.exe_path);
    if (exe_id == by_exe.size()) by_exe.emplace_back();
    ExeTraffic& exe = by_exe[exe_id];
    ++exe.connections;
    if (exe.first_process_name.empty() && !conn.process_name.empty()) {
      exe.first_process_name = conn.process_name;
      exe.first_name_at = order;
    }
    ++order;
    if (!conn.country) continue;
    const std::uint32_t country_id = countries.id(*conn.country);
    if (country_id == by_country.size()) by_country.emplace_back();
    CountryTraffic& traffic = by_country[country_id];
    ++traffic.connections;
    if (country_names.insert(country_id, names.id(conn.process_name)))
      traffic.process_names.push_back(conn.process_name);
    if (country_exes.insert(country_id, exe_id)) traffic.exe_paths.push_back(conn.exe_path);
    if (conn.asn && country_asns.insert(country_id, *conn.asn)) traffic.asns.push_back(*conn.asn);
  }
  for (std::uint32_t i = 0; i < by_country.size(); ++i) {
    summary.max_count = std::max(summary.max_count, by_country[i].connections);
    summary.countries.emplace(countries.text(i), std::move(by_country[i]));
  }
  for (std::uint32_t i = 0; i < by_exe.size(); ++i) summary.exes.emplace(exes.text(i), std::move(by_exe[i]));
  return summary;
}

// Many connections share an executable: each is named once, in the order first met.
std::vector<std::string> distinct_exe_paths(const std::vector<Connection>& conns) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const Connection& conn : conns)
    if (seen.insert(conn.exe_path).second) out.push_back(conn.exe_path);
  return out;
}

// Each path with the stamp its signer lookup compares (read here, so the window reads no file
// metadata for them).
std::vector<SeenExe> stamped(const std::vector<std::string>& paths) {
  std::vector<SeenExe> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    SeenExe& exe = out.emplace_back(SeenExe{path, {}});
    if (!exe.path.empty()) exe.stamp = file_stamp(exe.path).value_or(FileStamp{});
  }
  return out;
}

}  // namespace

ConnectionViewPtr build_connection_view(std::vector<Connection> rows, std::span<const Connection> selftest_rows) {
  auto view = std::make_shared<ConnectionView>();
  view->serial = next_view_serial();
  view->table.reserve(rows.size() + selftest_rows.size());
  for (Connection& row : rows) {
    const ConnKey key = conn_key(row);
    view->table.insert_or_assign(key, std::move(row));
  }
  for (const Connection& row : selftest_rows) view->table.insert_or_assign(conn_key(row), row);
  view->newest_first = sort_connection_rows(view->table);
  view->countries = count_countries(view->table);
  view->processes = group_processes(view->table, std::nullopt);
  view->traffic = summarize_traffic(view->table);
  return view;
}

bool view_holds_snapshot(const ConnectionView& view, const std::vector<Connection>& snapshot,
                         std::size_t selftest_count) {
  if (view.table.size() != snapshot.size() + selftest_count) return false;
  for (const Connection& conn : snapshot) {
    const auto it = view.table.find(conn_key(conn));
    if (it == view.table.end() || it->second != conn) return false;
  }
  return true;
}

SnapshotPreparer::SnapshotPreparer(ConnectionViewPtr shown, std::vector<Connection> selftest_rows)
    : last_(std::move(shown)), selftest_rows_(std::move(selftest_rows)) {}

ConnectionMsg SnapshotPreparer::prepare(MonitorMsg message, bool superseded) {
  return std::visit(
      [&](auto&& msg) -> ConnectionMsg {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, ConnSnapshot>) {
          // The monitor sends the list of the poll before again while nothing changes: its
          // executables are known, and so is the view that holds it. No list is kept here, so
          // that the monitor may change its list in place once this is done with it.
          const std::vector<Connection>& conns = *msg.conns;
          if (msg.version != named_version_) {
            exe_paths_ = distinct_exe_paths(conns);
            named_version_ = msg.version;
          }
          PreparedSnapshot prepared;
          prepared.exes = stamped(exe_paths_);
          if (superseded) return prepared;
          // A poll that found nothing new keeps the view, so nothing drawn from it is worked
          // out again.
          if (!last_ ||
              (msg.version != viewed_version_ && !view_holds_snapshot(*last_, conns, selftest_rows_.size())))
            last_ = build_connection_view(conns, selftest_rows_);
          viewed_version_ = msg.version;
          prepared.view = last_;
          return prepared;
        } else {
          return std::move(msg);
        }
      },
      std::move(message));
}

bool SnapshotPreparer::forward(std::vector<MonitorMsg> batch, Sender<ConnectionMsg>& out) {
  std::size_t snapshots_left = static_cast<std::size_t>(
      std::ranges::count_if(batch, [](const MonitorMsg& m) { return std::holds_alternative<ConnSnapshot>(m); }));
  for (MonitorMsg& message : batch) {
    const bool snapshot = std::holds_alternative<ConnSnapshot>(message);
    if (snapshot) --snapshots_left;
    if (!out.send(prepare(std::move(message), snapshot && snapshots_left > 0))) return false;
  }
  return true;
}

namespace {

void take_waiting(Receiver<MonitorMsg>& in, std::vector<MonitorMsg>& batch) {
  while (std::optional<MonitorMsg> message = in.try_recv()) batch.push_back(std::move(*message));
}

}  // namespace

bool SnapshotPreparer::pump(Receiver<MonitorMsg>& in, Sender<ConnectionMsg>& out) {
  std::vector<MonitorMsg> batch;
  take_waiting(in, batch);
  return forward(std::move(batch), out);
}

void run_snapshot_preparer(SnapshotPreparer preparer, Receiver<MonitorMsg> in, Sender<ConnectionMsg> out,
                           Receiver<ConnectionViewPtr> retired) {
  while (std::optional<MonitorMsg> first = in.recv()) {
    while (retired.try_recv()) {
    }
    std::vector<MonitorMsg> batch;
    batch.push_back(std::move(*first));
    take_waiting(in, batch);
    if (!preparer.forward(std::move(batch), out)) return;
  }
}

}  // namespace hm
