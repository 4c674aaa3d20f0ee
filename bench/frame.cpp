// One whole frame of the main window, headless (the toolkit without a renderer): with 10,000
// self-test connections in the table (also with the Connections tab narrowed by a search
// text), with the "Watch & Alerts" tab showing the most alerts the engine keeps, and with the
// world map drawn; and the frames that follow real polls of the connection monitor, at 10,000
// and 50,000 connections. Target: at most 4 ms of CPU per frame at 10,000 connections, at most
// 16 ms at 50,000.
#include <arpa/inet.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "../tests/support/app_harness.hpp"
#include "app/connection_events.hpp"
#include "app/connection_view.hpp"
#include "app/selftest_rows.hpp"
#include "lokar/range_set.hpp"
#include "monitor/monitor.hpp"

namespace hm {
namespace {

void fill_selftest_rows(test::AppHarness& harness) {
  harness.app.selftest_rows = build_selftest_rows(10'000, harness.utc.now());
  harness.set_connection_rows(harness.app.selftest_rows);
}

// Two views of one table, shown in turn before every frame: each frame meets a table it has not
// drawn before, as the frame after a poll does. The views are built beforehand, as the
// program builds them off the window's thread.
class AlternatingViews {
 public:
  explicit AlternatingViews(const std::vector<Connection>& rows)
      : views_{build_connection_view(rows, {}), build_connection_view(rows, {})} {}
  void show_next(FirewallApp& app) { install_connection_view(app, views_[next_++ % 2]); }

 private:
  ConnectionViewPtr views_[2];
  std::size_t next_ = 0;
};

void BM_Frame10kConnections(benchmark::State& state) {
  test::AppHarness harness;
  fill_selftest_rows(harness);
  harness.run_frame();
  for (auto _ : state) harness.run_frame();
}
BENCHMARK(BM_Frame10kConnections)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_FrameWatchAlertsTab1000Alerts(benchmark::State& state) {
  test::AppHarness harness;
  harness.app.current_tab = MainTab::WatchAlerts;
  {
    auto engine = harness.app.alert_engine->lock();
    for (std::size_t i = 0; i < MAX_ALERTS; ++i) {
      Alert alert;
      alert.ts = add_seconds(harness.utc.now(), -static_cast<std::int64_t>(i));
      alert.kind = AlertKind::NewCountry;
      alert.exe_path = "C:\\Apps\\tool" + std::to_string(i % 40) + ".exe";
      alert.process_name = "tool.exe";
      alert.remote_port = 443;
      alert.country = "DE";
      alert.asn = 3320;
      alert.org = "Deutsche Telekom AG";
      alert.severity = 3;
      record_alert(*engine, alert);
    }
  }
  harness.run_frame();
  for (auto _ : state) harness.run_frame();
}
BENCHMARK(BM_FrameWatchAlertsTab1000Alerts)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same frame with the built-in world map drawn, the connections spread over its countries,
// at the start view and zoomed in 8 times (most countries then lie outside the map). The
// pointer rests over the map, so the hover test and text run too. The second argument says
// whether the table changes before every frame (the map then sums it up again), as it does
// after each poll of the monitor. Only the frame itself is timed, not the test harness's
// reading back of the drawn text.
void BM_FrameWithMap10kConnections(benchmark::State& state) {
  test::AppHarness harness;
  harness.app.world_map = load_world_map();
  const std::vector<MapCountry>& countries = *harness.app.world_map;
  std::vector<Connection> rows = build_selftest_rows(10'000, harness.utc.now());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].country = std::string(countries[i % countries.size()].code_text());
  AlternatingViews views(rows);
  views.show_next(harness.app);
  harness.app.map_view.zoom = static_cast<float>(state.range(0));
  harness.app.map_view.center_lon = 10;
  harness.app.map_view.center_lat = 50;
  harness.run_frame();
  const MapRect rect = harness.app.map_view.cache_rect;
  harness.ui.move_mouse(ImVec2((rect.min_x + rect.max_x) / 2, (rect.min_y + rect.max_y) / 2));
  harness.run_frame();
  const bool table_changes = state.range(1) != 0;
  for (auto _ : state) {
    if (table_changes) views.show_next(harness.app);
    ImGui::NewFrame();
    harness.frame_body();
    ImGui::Render();
  }
}
BENCHMARK(BM_FrameWithMap10kConnections)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"zoom", "table_changes"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// Every row is searched; about a tenth of them match.
void BM_Frame10kConnectionsSearched(benchmark::State& state) {
  test::AppHarness harness;
  fill_selftest_rows(harness);
  harness.app.current_tab = MainTab::Connections;
  harness.app.connections_view.search_text = "selftest-001";
  harness.run_frame();
  for (auto _ : state) harness.run_frame();
}
BENCHMARK(BM_Frame10kConnectionsSearched)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The built-in tables (the folder given holds no replacements).
std::shared_ptr<const IpTables> builtin_ip_tables() {
  static const auto tables = std::make_shared<const IpTables>(load_ip_tables(HM_BINARY_DIR "/no-such-data-folder"));
  return tables;
}

// Executables of this machine, so that tracking them looks at real files.
const std::vector<std::string>& machine_executables() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/bin", ec))
      if (entry.is_regular_file(ec)) found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    if (found.size() > 1000) found.resize(1000);
    if (found.empty()) found.push_back("/usr/bin/env");
    return found;
  }();
  return paths;
}

// How many processes own the connections, unless a benchmark says otherwise.
constexpr std::size_t DEFAULT_PROCESSES = 400;

// The system's tables as the monitor reads them: TCP IPv4 connections to global addresses,
// owned by `processes` processes that each run one of the machine's executables.
class SyntheticTables final : public ConnectionTables {
 public:
  SyntheticTables(std::size_t connections, std::size_t processes) : processes_(processes) {
    rows_.reserve(connections);
    while (rows_.size() < connections) add_row();
  }
  // One connection ends and a new one starts, `count` times.
  void churn(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      rows_[next_replaced_ % rows_.size()] = make_row();
      ++next_replaced_;
    }
  }
  std::uint32_t tcp_table(void* buffer, std::uint32_t* size, AddressFamily family) override {
    if (family != AddressFamily::Inet) return empty(size);
    const auto needed = static_cast<std::uint32_t>(sizeof(std::uint32_t) + rows_.size() * sizeof(TcpRowV4));
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return TABLE_STATUS_INSUFFICIENT_BUFFER;
    }
    const auto count = static_cast<std::uint32_t>(rows_.size());
    std::memcpy(buffer, &count, sizeof count);
    std::memcpy(static_cast<std::uint8_t*>(buffer) + sizeof count, rows_.data(), rows_.size() * sizeof(TcpRowV4));
    *size = needed;
    return TABLE_STATUS_OK;
  }
  std::uint32_t udp_table(void*, std::uint32_t* size, AddressFamily) override { return empty(size); }

 private:
  static std::uint32_t empty(std::uint32_t* size) {
    *size = 0;
    return TABLE_STATUS_OK;
  }
  TcpRowV4 make_row() {
    TcpRowV4 row{};
    IpAddr remote;
    do {
      remote = IpAddr::v4(static_cast<std::uint32_t>(random_()));
    } while (is_non_global_ip(remote));
    row.state = static_cast<std::uint32_t>(TcpState::Established);
    row.local_addr = htonl(0x0b000001);
    row.local_port = htons(static_cast<std::uint16_t>(1024 + serial_ % 60000));
    row.remote_addr = htonl(remote.v4_host_order());
    row.remote_port = htons(443);
    row.owning_pid = 1000 + static_cast<std::uint32_t>(serial_ % processes_);
    ++serial_;
    return row;
  }
  void add_row() { rows_.push_back(make_row()); }

  std::size_t processes_;
  std::vector<TcpRowV4> rows_;
  std::mt19937 random_{27};
  std::size_t serial_ = 0;
  std::size_t next_replaced_ = 0;
};

class SyntheticProcesses final : public ProcessInfo {
 public:
  std::expected<std::string, ImagePathError> image_path(std::uint32_t pid) override {
    const auto& paths = machine_executables();
    return paths[(pid - 1000) % paths.size()];
  }
  std::optional<std::uint64_t> start_time(std::uint32_t) override { return 1; }
};

// The monitor and a window fed by it, as in the program: real IP tables, the real poll, and
// the snapshots prepared as the program's preparer thread prepares them (here between frames,
// so that a frame's time is the window's own; `prepare_seconds` sums what they took).
struct PolledWindow {
  explicit PolledWindow(std::size_t connections, std::size_t process_count = DEFAULT_PROCESSES)
      : tables(connections, std::min(process_count, machine_executables().size())),
        monitor(tables, processes, builtin_ip_tables(), system_utc_clock()),
        preparer(harness.app.conn_view, {}) {
    harness.app.tables = builtin_ip_tables();
    harness.app.platform.utc_clock = system_utc_clock();
    harness.app.platform.mono_clock = system_mono_clock();
    auto [retired_tx, retired_rx] = make_channel<ConnectionViewPtr>();
    harness.app.retired_views = std::move(retired_tx);
    retired = std::move(retired_rx);
  }
  void poll() {
    monitor.poll(harness.monitor_tx);
    const double cpu = process_cpu_seconds();
    while (retired.try_recv()) {
    }
    preparer.pump(harness.monitor_in, harness.prepared_tx);
    prepare_seconds += process_cpu_seconds() - cpu;
    ++prepares;
  }
  // One frame, as the GUI loop runs it; returns its CPU and wall seconds.
  std::pair<double, double> frame() {
    const double cpu = process_cpu_seconds(), wall = wall_seconds();
    ImGui::NewFrame();
    harness.frame_body();
    ImGui::Render();
    return {process_cpu_seconds() - cpu, wall_seconds() - wall};
  }
  // Frames until the table shows every connection, at most `limit`; false when it never did.
  bool settle(std::size_t connections, int limit = 1000) {
    for (int i = 0; i < limit && harness.app.conn_view->table.size() < connections; ++i) frame();
    frame();
    return harness.app.conn_view->table.size() >= connections;
  }

  test::AppHarness harness;
  SyntheticTables tables;
  SyntheticProcesses processes;
  ConnectionMonitor monitor;
  SnapshotPreparer preparer;
  Receiver<ConnectionViewPtr> retired;  // the views the window replaced, freed with the preparing
  double prepare_seconds = 0;
  std::size_t prepares = 0;
};

// The frame after `polls` polls, in each of which a few connections began and ended: 1 is the
// frame after a poll, 5 the frame after the polls of the shortest interval (100 ms) between two
// frames of an idle window (500 ms), and 0 a frame with nothing new, on the Connections tab.
void BM_FrameAfterPoll(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  PolledWindow window(connections);
  const auto polls = state.range(1);
  window.poll();
  if (!window.settle(connections)) return state.SkipWithError("the table never showed every connection");
  double worst_ms = 0;
  window.prepare_seconds = 0;
  window.prepares = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < polls; ++i) {
      window.tables.churn(20);
      window.poll();
    }
    auto [cpu, wall] = window.frame();
    state.SetIterationTime(cpu);
    worst_ms = std::max(worst_ms, wall * 1000);
  }
  state.counters["rows"] = static_cast<double>(window.harness.app.conn_view->table.size());
  state.counters["worst_wall_ms"] = worst_ms;
  // Off the window's thread: what preparing one snapshot costs the preparer.
  if (window.prepares > 0) state.counters["prepare_ms"] = window.prepare_seconds * 1000 / static_cast<double>(window.prepares);
}
BENCHMARK(BM_FrameAfterPoll)
    ->ArgsProduct({{10'000, 50'000}, {1, 5, 0}})
    ->ArgNames({"connections", "polls"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Every connection arrives in one poll (the first after start): the frames until the table
// shows them all. Iteration time is the CPU of the longest frame; `frames` how many it took.
void BM_FramesWhenAllArrive(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  double frames = 0, worst_wall_ms = 0, prepare_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto window = std::make_unique<PolledWindow>(connections);
    window->frame();
    window->poll();
    state.ResumeTiming();
    double worst_cpu = 0;
    int count = 0;
    do {
      auto [cpu, wall] = window->frame();
      worst_cpu = std::max(worst_cpu, cpu);
      worst_wall_ms = std::max(worst_wall_ms, wall * 1000);
      ++count;
    } while (window->harness.app.conn_view->table.size() < connections && count < 1000);
    if (window->harness.app.conn_view->table.size() < connections)
      return state.SkipWithError("the table never showed every connection");
    state.SetIterationTime(worst_cpu);
    frames = count;
    prepare_ms = window->prepare_seconds * 1000;
    state.PauseTiming();
    window.reset();
    state.ResumeTiming();
  }
  state.counters["frames"] = frames;
  state.counters["worst_wall_ms"] = worst_wall_ms;
  state.counters["prepare_ms"] = prepare_ms;  // the poll's messages, off the window's thread
}
BENCHMARK(BM_FramesWhenAllArrive)
    ->Arg(10'000)
    ->Arg(50'000)
    ->ArgName("connections")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The "Processes" tab with 1000 processes among 10,000 connections, after a poll and between polls.
void BM_FrameProcessesTab1000Processes(benchmark::State& state) {
  test::AppHarness harness;
  harness.app.current_tab = MainTab::Processes;
  std::vector<Connection> rows = build_selftest_rows(10'000, harness.utc.now());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].process_name = fmt::format("process-{:04}", i % 1000);
    rows[i].exe_path = fmt::format("/opt/apps/process-{:04}", i % 1000);
  }
  AlternatingViews views(rows);
  views.show_next(harness.app);
  const bool table_changes = state.range(0) != 0;
  harness.run_frame();
  for (auto _ : state) {
    if (table_changes) views.show_next(harness.app);
    ImGui::NewFrame();
    harness.frame_body();
    ImGui::Render();
  }
}
BENCHMARK(BM_FrameProcessesTab1000Processes)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("table_changes")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The "Processes" tab of a window fed by the real poll, with as many processes as the machine
// has executables to lend them (at most 1000): the frame after one poll and one with nothing new.
void BM_FrameAfterPollProcessesTab(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  PolledWindow window(connections, static_cast<std::size_t>(state.range(1)));
  window.harness.app.current_tab = MainTab::Processes;
  const bool polls = state.range(2) != 0;
  window.poll();
  if (!window.settle(connections)) return state.SkipWithError("the table never showed every connection");
  window.prepare_seconds = 0;
  window.prepares = 0;
  double worst_ms = 0;
  for (auto _ : state) {
    if (polls) {
      window.tables.churn(20);
      window.poll();
    }
    auto [cpu, wall] = window.frame();
    state.SetIterationTime(cpu);
    worst_ms = std::max(worst_ms, wall * 1000);
  }
  state.counters["processes"] = static_cast<double>(window.harness.app.conn_view->processes.size());
  state.counters["worst_wall_ms"] = worst_ms;
  if (window.prepares > 0) state.counters["prepare_ms"] = window.prepare_seconds * 1000 / static_cast<double>(window.prepares);
}
BENCHMARK(BM_FrameAfterPollProcessesTab)
    ->ArgsProduct({{10'000, 50'000}, {1000}, {1, 0}})
    ->ArgNames({"connections", "processes", "polls"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hm
