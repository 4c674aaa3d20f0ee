// The whole program filtering through the engine service, with every country of the built-in
// table blocked (some 700,000 address-range filters): the service (harrowmark-engine) and the
// built program, started with --hidden-test on a private X server, run in network and mount
// namespaces of this benchmark's own, the service's application marks on a cgroup of its own.
// The start's first apply and its second (the same filters, sent again with the application
// lists) are timed by the program itself, from its wfp-diag.log: `first_ms`, `second_ms`, and
// `vs_first`, the second as a share of the first (target 0.1); `window_peak_mb` and
// `service_peak_mb` are the two processes' peak memory then.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/temp_dir.hpp"
#include "config/blocklist.hpp"
#include "process_runs.hpp"

namespace {

using namespace std::chrono_literals;

// This process in network and mount namespaces of its own (the programs it starts follow it),
// with a BPF file system of its own at /sys/fs/bpf; why not, or nothing.
std::optional<std::string> enter_private_namespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "no private namespaces here";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make the mounts private";
  if (::mount("bpf", "/sys/fs/bpf", "bpf", 0, nullptr) != 0) return "cannot mount a BPF file system";
  if (std::system("ip link set lo up") != 0) return "cannot set the loopback up";
  return std::nullopt;
}

// A cgroup of this benchmark's own under the cgroup-v2 mount, removed at the end.
class BenchCgroup {
 public:
  BenchCgroup() {
    std::ifstream mounts("/proc/mounts");
    std::string device, folder, type, rest;
    while (mounts >> device >> folder >> type && std::getline(mounts, rest)) {
      if (type != "cgroup2") continue;
      path_ = std::filesystem::path(folder) / ("hm-bench-" + std::to_string(::getpid()));
      std::error_code ec;
      if (!std::filesystem::create_directory(path_, ec)) path_.clear();
      return;
    }
  }
  ~BenchCgroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The elapsed_ms of each "apply ok" line of wfp-diag.log.
std::vector<double> apply_times(const std::filesystem::path& log) {
  static const std::regex ok(R"(\[wfp\] apply ok, added=\d+ removed=\d+ elapsed_ms=(\d+))");
  std::vector<double> out;
  const std::string text = hm::bench::file_text(log);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ok); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1]));
  return out;
}

void stop(pid_t pid, int signal) {
  ::kill(pid, signal);
  ::waitpid(pid, nullptr, 0);
}

void BM_ProgramAppliesThroughService(benchmark::State& state) {
  std::optional<hm::bench::PrivateXServer> x;
  if (!hm::bench::start_x_server(x, "1440x900x24")) return state.SkipWithError("no X server (Xvfb) for the program");
  if (auto why = enter_private_namespaces()) return state.SkipWithError(why->c_str());
  BenchCgroup cgroup;
  if (cgroup.path().empty()) return state.SkipWithError("cannot make a cgroup of its own");
  const hm::Blocklist blocklist = hm::bench::every_country();
  std::vector<double> firsts, seconds, shares;
  double window_peak = 0, service_peak = 0;
  for (auto _ : state) {
    hm::test::TempDir dir;
    const std::filesystem::path socket = dir.path() / "engine.sock";
    std::vector<std::string> env = hm::bench::environment_with_display(x->display());
    const pid_t service = hm::bench::spawn_quiet(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ENGINE_LOG\"", HM_ENGINE, "--socket=" + socket.string(),
         "--state-dir=" + (dir.path() / "state").string(), "--cgroup=" + cgroup.path().string()},
        [&] {
          auto e = env;
          e.push_back("ENGINE_LOG=" + (dir.path() / "engine.log").string());
          return e;
        }());
    const auto listening = [&] {
      return hm::bench::file_text(dir.path() / "engine.log").find("listening on") != std::string::npos;
    };
    for (auto start = std::chrono::steady_clock::now(); !listening() && std::chrono::steady_clock::now() - start < 60s;)
      std::this_thread::sleep_for(20ms);
    if (service == 0 || !listening()) return state.SkipWithError("the engine service did not start");

    const std::filesystem::path app_dir = dir.path() / "app";
    std::filesystem::create_directories(app_dir);
    std::filesystem::copy_file(HM_PROGRAM, app_dir / "harrowmark");
    if (!hm::save_blocklist(app_dir / "blocklist.json", blocklist)) return state.SkipWithError("no blocklist.json");
    env.push_back("HARROWMARK_ENGINE_SOCKET=" + socket.string());
    env.push_back("XDG_STATE_HOME=" + (dir.path() / "xdg-state").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir.path() / "xdg-config").string());
    const pid_t program = hm::bench::spawn_quiet({(app_dir / "harrowmark").string(), "--hidden-test"}, env);
    std::vector<double> times;
    for (auto start = std::chrono::steady_clock::now(); times.size() < 2 && std::chrono::steady_clock::now() - start < 600s;) {
      std::this_thread::sleep_for(50ms);
      times = apply_times(app_dir / "wfp-diag.log");
    }
    window_peak = hm::bench::status_mb(program, "VmHWM").value_or(0);
    service_peak = hm::bench::status_mb(service, "VmHWM").value_or(0);
    stop(program, SIGKILL);
    stop(service, SIGTERM);
    if (times.size() < 2) return state.SkipWithError("no two committed applies within ten minutes");
    firsts.push_back(times[0]);
    seconds.push_back(times[1]);
    shares.push_back(times[1] / times[0]);
    state.SetIterationTime(times[1] / 1000);
  }
  state.counters["first_ms"] = hm::bench::median(firsts);
  state.counters["second_ms"] = hm::bench::median(seconds);
  state.counters["vs_first"] = hm::bench::median(shares);
  state.counters["window_peak_mb"] = window_peak;
  state.counters["service_peak_mb"] = service_peak;
}
BENCHMARK(BM_ProgramAppliesThroughService)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
