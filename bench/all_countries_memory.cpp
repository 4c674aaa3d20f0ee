// The whole program's peak memory with every country of the built-in table blocked (some
// 700,000 address-range filters): the built program started with --hidden-test on a private X
// server, the stand-in engine asked for (what runs without the rights to filter), in a network
// namespace of its own when one can be made. Measured once the applies of the start have
// settled: the first apply, and the second that start-up sends with the derived application
// lists, both committed (`applies`), and the filter log quiet for a while after them.
// `peak_rss_mb` is the process's VmHWM then, `rss_mb` its VmRSS, and the time from start to the
// last committed apply.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "../tests/support/temp_dir.hpp"
#include "config/blocklist.hpp"
#include "process_runs.hpp"

namespace {

using namespace std::chrono_literals;

void BM_AllCountriesPeakMemory(benchmark::State& state) {
  std::optional<hm::bench::PrivateXServer> x;
  if (!hm::bench::start_x_server(x, "1440x900x24")) {
    state.SkipWithError("no X server (Xvfb) for the program");
    return;
  }
  const bool private_network = std::system("/usr/bin/unshare -n /bin/true") == 0;
  const hm::Blocklist blocklist = hm::bench::every_country();
  for (auto _ : state) {
    hm::test::TempDir dir;
    const std::filesystem::path app_dir = dir.path() / "app";
    std::filesystem::create_directories(app_dir);
    std::filesystem::copy_file(HM_PROGRAM, app_dir / "harrowmark");
    if (!hm::save_blocklist(app_dir / "blocklist.json", blocklist)) {
      state.SkipWithError("cannot write blocklist.json");
      return;
    }
    std::vector<std::string> env = hm::bench::environment_with_display(x->display());
    env.push_back("XDG_STATE_HOME=" + (dir.path() / "state").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir.path() / "config").string());
    env.push_back("HARROWMARK_ENGINE=stand-in");
    std::vector<std::string> args = {(app_dir / "harrowmark").string(), "--hidden-test"};
    if (private_network) args.insert(args.begin(), {"/usr/bin/unshare", "-n"});

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = hm::bench::spawn_quiet(args, env);
    if (pid == 0) {
      state.SkipWithError("the program did not start");
      return;
    }
    // Settled: both applies of the start committed and nothing more written to the filter log
    // for a while (generous, as the machine may be busy).
    constexpr auto kQuiet = 5s;
    std::string log;
    auto last_change = std::chrono::steady_clock::now(), last_apply = last_change;
    std::size_t applies = 0;
    while (std::chrono::steady_clock::now() - start < 300s) {
      std::string now = hm::bench::file_text(app_dir / "wfp-diag.log");
      const auto at = std::chrono::steady_clock::now();
      if (now != log) {
        log = std::move(now);
        last_change = at;
        std::size_t count = 0;
        for (auto found = log.find("[wfp] apply ok"); found != std::string::npos;
             found = log.find("[wfp] apply ok", found + 1))
          ++count;
        if (count != applies) last_apply = at;
        applies = count;
      }
      if (applies >= 2 && at - last_change >= kQuiet) break;
      std::this_thread::sleep_for(20ms);
    }
    const auto peak = hm::bench::status_mb(pid, "VmHWM");
    const auto rss = hm::bench::status_mb(pid, "VmRSS");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (applies < 2 || !peak || !rss) {
      state.SkipWithError("the start's two applies were not committed within five minutes");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(last_apply - start).count());
    state.counters["peak_rss_mb"] = *peak;
    state.counters["rss_mb"] = *rss;
    state.counters["applies"] = static_cast<double>(applies);
    state.counters["countries"] = static_cast<double>(blocklist.countries.size());
  }
}
BENCHMARK(BM_AllCountriesPeakMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
