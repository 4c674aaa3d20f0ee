// The whole program filtering through the engine service, with every country of the built-in
// table blocked (some 700,000 address-range filters): the service (harrowmark-engine) and the
// built program, started with --hidden-test on a private X server, run in network and mount
// namespaces of this benchmark's own, the service's application marks on a cgroup of its own.
// The start's first apply and its second (the same filters, sent again with the application
// lists) are timed by the program itself, from its wfp-diag.log: `first_ms`, `second_ms`, and
// `vs_first`, the second as a share of the first (target 0.1); `first_filters` and
// `second_filters` are the filters each held. `window_peak_mb` and `service_peak_mb` are the
// two processes' peak memory once the start's applies have settled (none begun or ended for
// 5 s after the second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../tests/support/temp_dir.hpp"
#include "config/blocklist.hpp"
#include "process_runs.hpp"

namespace {

using namespace std::chrono_literals;

// The filters each "apply start" line of a wfp-diag.log announces.
std::vector<double> applied_filter_counts(const std::filesystem::path& log) {
  static const std::regex start(R"(\[wfp\] apply start, rules=(\d+))");
  std::vector<double> out;
  const std::string text = hm::bench::file_text(log);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), start); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1]));
  return out;
}

void BM_ProgramAppliesThroughService(benchmark::State& state) {
  std::optional<hm::bench::PrivateXServer> x;
  if (!hm::bench::start_x_server(x, "1440x900x24")) return state.SkipWithError("no X server (Xvfb) for the program");
  if (auto why = hm::bench::enter_private_namespaces()) return state.SkipWithError(why->c_str());
  auto made = hm::test::TestCgroup::create();
  if (!made) return state.SkipWithError(made.error().c_str());
  const hm::test::TestCgroup& cgroup = **made;
  const hm::Blocklist blocklist = hm::bench::every_country();
  std::vector<double> firsts, seconds, shares;
  double window_peak = 0, service_peak = 0, first_filters = 0, second_filters = 0;
  for (auto _ : state) {
    hm::test::TempDir dir;
    hm::bench::ProgramThroughService run(dir.path(), x->display());
    if (!run.start_service(HM_ENGINE, cgroup.path())) return state.SkipWithError("the engine service did not start");
    if (!hm::save_blocklist(run.app_dir() / "blocklist.json", blocklist)) return state.SkipWithError("no blocklist.json");
    run.start_program(HM_PROGRAM);
    // The peaks are read once the start's applies are over, not while the second one ends.
    if (!run.wait_until_settled(2, 5s, 600s)) return state.SkipWithError("no two committed applies within ten minutes");
    if (run.apply_counts().failed != 0) return state.SkipWithError("an apply of the start failed");
    window_peak = hm::bench::status_mb(run.program_pid(), "VmHWM").value_or(0);
    service_peak = hm::bench::status_mb(run.service_pid(), "VmHWM").value_or(0);
    const std::vector<double> times = hm::bench::apply_times(run.diag_log());
    const std::vector<double> filters = applied_filter_counts(run.diag_log());
    if (times.size() < 2 || filters.size() < 2) return state.SkipWithError("the filter log lacks the start's applies");
    firsts.push_back(times[0]);
    seconds.push_back(times[1]);
    shares.push_back(times[1] / times[0]);
    first_filters = filters[0];
    second_filters = filters[1];
    state.SetIterationTime(times[1] / 1000);
  }
  state.counters["first_ms"] = hm::bench::median(firsts);
  state.counters["second_ms"] = hm::bench::median(seconds);
  state.counters["vs_first"] = hm::bench::median(shares);
  state.counters["first_filters"] = first_filters;
  state.counters["second_filters"] = second_filters;
  state.counters["window_peak_mb"] = window_peak;
  state.counters["service_peak_mb"] = service_peak;
}
BENCHMARK(BM_ProgramAppliesThroughService)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
