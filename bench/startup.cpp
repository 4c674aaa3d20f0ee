// Start-up as a user meets it: fresh processes from exec, each timed by the system's own
// accounting of the finished process (user + system CPU from wait4), side by side with a fresh
// process that reads the program's executable once. Each iteration runs both in turn (which
// goes first alternates); the time is ours, `read_exe_ms` the peer's median and `ratio` the
// median of the pairs' ratios. The processes are startup_child (bench/startup_child) and the
// program itself; and, in wall time, the program from exec to its first frame on a private X
// server, beside a minimal GLFW program's (bench/glfw_peer).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_runs.hpp"

namespace {

using hm::bench::environment_with_display;
using hm::bench::median;
using hm::bench::spawn_quiet;

const std::string kChild = HM_STARTUP_CHILD;

struct Run {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  bool ok = false;
};

// The programs started here never filter the machine: they run the stand-in engine.
[[maybe_unused]] const bool stand_in_engine = setenv("HARROWMARK_ENGINE", "stand-in", 1) == 0;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// Starts `args` with its output thrown away and waits for it; an exit code of `expected_exit`
// counts as success.
Run run(std::vector<std::string> args, int expected_exit = 0, std::vector<std::string> env = environment_with_display("")) {
  const auto start = std::chrono::steady_clock::now();
  Run result;
  if (const pid_t pid = spawn_quiet(std::move(args), std::move(env))) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == expected_exit;
  }
  result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// `ours` against reading `executable` once, pair by pair.
void run_pairs(benchmark::State& state, const std::vector<std::string>& ours, const std::string& executable,
               int ours_exit = 0) {
  const std::vector<std::string> peer = {kChild, "read", executable};
  std::vector<double> wall, peer_cpu, ratios;
  std::size_t round = 0;
  for (auto _ : state) {
    Run a, b;
    if (round++ % 2 == 0) {
      a = run(ours, ours_exit);
      b = run(peer);
    } else {
      b = run(peer);
      a = run(ours, ours_exit);
    }
    if (!a.ok || !b.ok) {
      state.SkipWithError("a process failed");
      return;
    }
    state.SetIterationTime(a.cpu_seconds);
    wall.push_back(a.wall_seconds * 1e3);
    peer_cpu.push_back(b.cpu_seconds * 1e3);
    ratios.push_back(a.cpu_seconds / std::max(b.cpu_seconds, 1e-6));
  }
  state.counters["wall_ms"] = median(wall);
  state.counters["read_exe_ms"] = median(peer_cpu);
  state.counters["ratio"] = median(ratios);
}

// The claim "both built-in tables ready in a fresh process in 30 ms of CPU or less".
void BM_TablesReadyFromExec(benchmark::State& state) {
  run_pairs(state, {kChild, "tables"}, HM_PROGRAM);
}
BENCHMARK(BM_TablesReadyFromExec)->UseManualTime()->Unit(benchmark::kMillisecond);

// A copy of the program in a data folder of its own (the folder of its executable), the
// settings files already there after a first run.
class ProgramCopy {
 public:
  ProgramCopy() {
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(HM_PROGRAM, path(), std::filesystem::copy_options::overwrite_existing);
    run({path().string()}, 1);
  }
  ~ProgramCopy() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path path() const { return dir_ / "harrowmark"; }

 private:
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("hm-bench-startup-" + std::to_string(::getpid()));
};

// The program's whole start-up, from exec to the window: every file read, every worker
// started, the first rules sent. Without a display the window cannot open, so the program
// ends there (with exit code 1), which lets its CPU time be counted.
void BM_ProgramStartToWindow(benchmark::State& state) {
  ProgramCopy program;
  run_pairs(state, {program.path().string()}, program.path().string(), 1);
}
BENCHMARK(BM_ProgramStartToWindow)->UseManualTime()->Unit(benchmark::kMillisecond);

// What a user waits for: from exec to the first frame of the window on the screen, on a private
// X server (wall time; `cpu_ms` is the CPU the program had used by then), pair by pair with the
// least a window costs: a minimal GLFW program with the same OpenGL context that shows one
// cleared frame (`glfw_peer_ms`, and `ratio` the median of the pairs' ratios).
void BM_ProgramExecToFirstFrame(benchmark::State& state) {
  ProgramCopy program;
  std::optional<hm::bench::PrivateXServer> server;
  Display* x = hm::bench::start_x_server(server) ? server->connection() : nullptr;
  if (!x) {
    state.SkipWithError("no X server (Xvfb) to show the window on");
    return;
  }
  const std::vector<std::string> env = hm::bench::environment_with_display(server->display());
  // Wall time from exec to the first frame, and the CPU used by then; none when no frame came.
  auto first_frame = [&](const std::vector<std::string>& args) -> std::optional<std::pair<double, double>> {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = hm::bench::spawn_quiet(args, env);
    if (pid == 0) return std::nullopt;
    const bool drawn = hm::bench::wait_for_first_frame(x, pid, std::chrono::seconds(60));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!drawn) return std::nullopt;
    return std::make_pair(wall, seconds(usage.ru_utime) + seconds(usage.ru_stime));
  };
  const std::vector<std::string> ours = {program.path().string()};
  const std::vector<std::string> peer = {HM_GLFW_PEER};
  std::vector<double> cpu, peer_wall, ratios;
  std::size_t round = 0;
  for (auto _ : state) {
    std::optional<std::pair<double, double>> a, b;
    if (round++ % 2 == 0) {
      a = first_frame(ours);
      b = first_frame(peer);
    } else {
      b = first_frame(peer);
      a = first_frame(ours);
    }
    if (!a || !b) {
      state.SkipWithError("no frame within a minute");
      return;
    }
    state.SetIterationTime(a->first);
    cpu.push_back(a->second * 1e3);
    peer_wall.push_back(b->first * 1e3);
    ratios.push_back(a->first / std::max(b->first, 1e-6));
  }
  state.counters["cpu_ms"] = hm::bench::median(cpu);
  state.counters["glfw_peer_ms"] = hm::bench::median(peer_wall);
  state.counters["ratio"] = hm::bench::median(ratios);
}

}  // namespace

// Each first-frame pair takes about a second, so the time-based count would take one; a full
// run takes several pairs, a smoke run one.
int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_ProgramExecToFirstFrame", BM_ProgramExecToFirstFrame)
      ->Iterations(hm::bench::smoke_run(argc, argv) ? 1 : 9)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
