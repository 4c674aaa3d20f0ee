// What the open window costs while nothing happens: the program's whole-process CPU (user +
// system, every thread) over a stretch of time, on a private X server of 1440 x 900 and in a
// network namespace of its own, so that no connection of this machine reaches it. With 0 or
// 10,000 connections: made up (--selftest-connections, `real:0`), or real ones that the monitor
// reads from the kernel every second (`real:1`: 10,000 TCP connections to a global-looking
// address in the program's namespace, 20,000 sockets, held by two other processes). With the
// window shown, or hidden in the notification area as a start with --minimized hides it (with a
// stand-in tray on a private session bus; not --hidden-test, which also saves the window's state
// every 3 s).
// Beside it, over the same stretch, each on a server of its own: a minimal GLFW program that
// clears and swaps its window every 500 ms (`glfw_repaint_500ms_peer_pct`; `ratio` is ours over
// its), and the same program idle, drawing nothing after its first frame (`glfw_idle_peer_pct`).
// A full run measures 30 s, a smoke run 1 s. `load`: the machine's load average over the last
// minute at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
// After the start with real connections, which describes every one of them.
std::chrono::seconds g_real_settle = 15s;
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
  const bool real = state.range(2) != 0;
  hm::test::DesktopBus bus;  // the notification area to hide the window in; the program's session bus
  if (!bus.ready()) {
    state.SkipWithError("no private session bus (dbus-run-session) for the tray");
    return;
  }
  std::optional<hm::bench::PrivateXServer> ours_x, repaint_peer_x, idle_peer_x;
  if (!hm::bench::start_x_server(ours_x, "1440x900x24") || !hm::bench::start_x_server(repaint_peer_x, "1440x900x24") ||
      !hm::bench::start_x_server(idle_peer_x, "1440x900x24")) {
    state.SkipWithError("no X server (Xvfb) to show the window on");
    return;
  }
  hm::test::TempDir dir;
  const std::filesystem::path app_dir = dir.path() / "app";
  std::filesystem::create_directories(app_dir);
  std::filesystem::copy_file(HM_PROGRAM, app_dir / "harrowmark");
  std::vector<std::string> env = hm::bench::environment_with_display(ours_x->display());
  // Persistent filters and the logon entry of this run stay in its own folder.
  env.push_back("XDG_STATE_HOME=" + (dir.path() / "state").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir.path() / "config").string());
  // Run as root, the real engine would attach its programs to the machine's own cgroup.
  env.push_back("HARROWMARK_ENGINE=stand-in");
  // Alone in a network namespace, the program's monitor sees no connection of this machine; with
  // real connections, the namespace is the one that holds them.
  std::vector<std::string> args = {(app_dir / "harrowmark").string()};
  if (real)
    args.insert(args.begin(), {HM_CONNECTION_HOLDER, std::to_string(connections)});
  else if (g_private_network)
    args.insert(args.begin(), {"/usr/bin/unshare", "-n"});
  if (hidden) args.emplace_back("--minimized");
  if (connections > 0 && !real) args.push_back("--selftest-connections=" + std::to_string(connections));
  if (real && !g_private_network) {
    state.SkipWithError("no network namespace for real connections");
    return;
  }

  for (auto _ : state) {
    hm::bench::ChildProcess repaint_peer({HM_GLFW_PEER, "500"},
                                         hm::bench::environment_with_display(repaint_peer_x->display()));
    hm::bench::ChildProcess idle_peer({HM_GLFW_PEER}, hm::bench::environment_with_display(idle_peer_x->display()));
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
    if (!hm::bench::wait_for_first_frame(repaint_peer_x->connection(), repaint_peer.pid(), 60s) ||
        !hm::bench::wait_for_first_frame(idle_peer_x->connection(), idle_peer.pid(), 60s)) {
      state.SkipWithError("no frame of a peer within a minute");
      return;
    }
    std::this_thread::sleep_for(real ? std::max(g_length.settle, g_real_settle) : g_length.settle);
    const pid_t pids[] = {ours.pid(), repaint_peer.pid(), idle_peer.pid()};
    std::optional<double> before[3], after[3];
    for (int i = 0; i < 3; ++i) before[i] = hm::bench::process_cpu_seconds(pids[i]);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(g_length.measure);
    for (int i = 0; i < 3; ++i) after[i] = hm::bench::process_cpu_seconds(pids[i]);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::ranges::any_of(before, [](const auto& cpu) { return !cpu; }) ||
        std::ranges::any_of(after, [](const auto& cpu) { return !cpu; })) {
      const std::string error = "a process ended early: the program " + ours.ending() + ", the repainting peer " +
                                repaint_peer.ending() + ", the idle peer " + idle_peer.ending();
      state.SkipWithError(error.c_str());
      return;
    }
    const auto pct = [&](int i) { return 100 * (*after[i] - *before[i]) / wall; };
    state.SetIterationTime(wall);
    state.counters["cpu_pct"] = pct(0);
    state.counters["glfw_repaint_500ms_peer_pct"] = pct(1);
    state.counters["glfw_idle_peer_pct"] = pct(2);
    state.counters["ratio"] = pct(0) / std::max(pct(1), 1e-3);
    state.counters["load"] = hm::bench::load_average();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (hm::bench::smoke_run(argc, argv)) g_length = {1s, 1s}, g_real_settle = 3s;
  g_private_network = std::system("/usr/bin/unshare -n /bin/true") == 0;
  if (!g_private_network)
    std::fprintf(stderr, "bench_idle: no network namespace for the program; this machine's connections count\n");
  benchmark::RegisterBenchmark("BM_IdleWindowCpu", BM_IdleWindowCpu)
      ->ArgNames({"hidden", "connections", "real"})
      ->Args({0, 0, 0})
      ->Args({0, 10000, 0})
      ->Args({0, 10000, 1})
      ->Args({1, 0, 0})
      ->Args({1, 10000, 0})
      ->Args({1, 10000, 1})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
