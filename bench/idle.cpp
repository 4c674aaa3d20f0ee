// What the open window costs while nothing happens: the program's whole-process CPU (user +
// system, every thread) over a stretch of time, on a private X server of 1440 x 900 and in a
// network namespace of its own (unshare -n), so that no connection of this machine reaches it.
// With 0 or 10,000 connections (--selftest-connections), and with the window shown or hidden
// in the notification area (--minimized, with a stand-in tray on a private session bus).
// Beside it, over the same stretch on a server of its own: the least a window costs that
// repaints at the frame's pace, a minimal GLFW program clearing and swapping every 500 ms
// (`glfw_peer_pct`); `ratio` is ours over the peer's. A full run measures 30 s, a smoke run 1 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../tests/desktop/desktop_bus.hpp"
#include "process_runs.hpp"

namespace {

using namespace std::chrono_literals;

struct RunLength {
  std::chrono::seconds settle;   // after the window is up: start-up's own work ends
  std::chrono::seconds measure;  // the stretch measured
};
RunLength g_length{5s, 30s};
bool g_private_network = true;

bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void BM_IdleWindowCpu(benchmark::State& state) {
  const bool hidden = state.range(0) != 0;
  const auto connections = state.range(1);
  hm::test::DesktopBus bus;  // the notification area to hide the window in; the program's session bus
  if (!bus.ready()) {
    state.SkipWithError("no private session bus (dbus-run-session) for the tray");
    return;
  }
  std::optional<hm::bench::PrivateXServer> ours_x, peer_x;
  if (!hm::bench::start_x_server(ours_x, "1440x900x24") || !hm::bench::start_x_server(peer_x, "1440x900x24")) {
    state.SkipWithError("no X server (Xvfb) to show the window on");
    return;
  }
  hm::test::TempDir dir;
  auto [app_dir, args, env] =
      hm::bench::private_program(HM_PROGRAM, dir.path(), ours_x->display(), g_private_network);
  if (hidden) args.emplace_back("--minimized");
  if (connections > 0) args.push_back("--selftest-connections=" + std::to_string(connections));

  for (auto _ : state) {
    hm::bench::ChildProcess peer({HM_GLFW_PEER, "500"}, hm::bench::environment_with_display(peer_x->display()));
    hm::bench::ChildProcess ours(args, env);
    if (!wait_for_file(app_dir / "startup.log", 60s)) {
      state.SkipWithError("the program did not start");
      return;
    }
    std::ifstream startup(app_dir / "startup.log");
    const std::string line((std::istreambuf_iterator<char>(startup)), std::istreambuf_iterator<char>());
    if (hidden && line.find(" tray=true ") == std::string::npos) {
      state.SkipWithError(("no tray icon, so no hidden window: " + line).c_str());
      return;
    }
    if (!hidden && !hm::bench::wait_for_first_frame(ours_x->connection(), ours.pid(), 60s)) {
      state.SkipWithError("no frame within a minute");
      return;
    }
    std::this_thread::sleep_for(g_length.settle);
    const auto ours_before = hm::bench::process_cpu_seconds(ours.pid());
    const auto peer_before = hm::bench::process_cpu_seconds(peer.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(g_length.measure);
    const auto ours_after = hm::bench::process_cpu_seconds(ours.pid());
    const auto peer_after = hm::bench::process_cpu_seconds(peer.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ours_before || !ours_after || !peer_before || !peer_after) {
      state.SkipWithError("a process ended early");
      return;
    }
    state.SetIterationTime(wall);
    const double ours_pct = 100 * (*ours_after - *ours_before) / wall;
    const double peer_pct = 100 * (*peer_after - *peer_before) / wall;
    state.counters["cpu_pct"] = ours_pct;
    state.counters["glfw_peer_pct"] = peer_pct;
    state.counters["ratio"] = ours_pct / std::max(peer_pct, 1e-3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (hm::bench::smoke_run(argc, argv)) g_length = {1s, 1s};
  g_private_network = hm::bench::can_unshare_network();
  if (!g_private_network)
    std::fprintf(stderr, "bench_idle: no network namespace for the program; this machine's connections count\n");
  benchmark::RegisterBenchmark("BM_IdleWindowCpu", BM_IdleWindowCpu)
      ->ArgNames({"hidden", "connections"})
      ->Args({0, 0})
      ->Args({0, 10000})
      ->Args({1, 0})
      ->Args({1, 10000})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
