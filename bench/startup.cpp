// Start-up as a user meets it: fresh processes from exec, each timed by the system's own
// accounting of the finished process (user + system CPU from wait4), side by side with a fresh
// process that reads the program's executable once. Each iteration runs both in turn (which
// goes first alternates); the time is ours, `read_exe_ms` the peer's median and `ratio` the
// median of the pairs' ratios. The processes are startup_child (bench/startup_child) and the
// program itself, whose start-up today ends once its data folder and IP tables are ready.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string kChild = HM_STARTUP_CHILD;

struct Run {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  bool ok = false;
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// Starts `argv` with its output thrown away and waits for it.
Run run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run result;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// `ours` against reading `executable` once, pair by pair.
void run_pairs(benchmark::State& state, const std::vector<std::string>& ours, const std::string& executable) {
  const std::vector<std::string> peer = {kChild, "read", executable};
  std::vector<double> wall, peer_cpu, ratios;
  std::size_t round = 0;
  for (auto _ : state) {
    Run a, b;
    if (round++ % 2 == 0) {
      a = run(ours);
      b = run(peer);
    } else {
      b = run(peer);
      a = run(ours);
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

// The program from exec to exit, in a data folder of its own (the folder of its executable,
// so it runs from a copy), the settings files already there after the first run.
void BM_ProgramStartToExit(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("hm-bench-startup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path program = dir / "harrowmark";
  std::filesystem::copy_file(HM_PROGRAM, program, std::filesystem::copy_options::overwrite_existing);
  run({program.string()});
  run_pairs(state, {program.string()}, program.string());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ProgramStartToExit)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
