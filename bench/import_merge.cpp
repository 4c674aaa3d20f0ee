// Importing a large rule set: merging it into the current rules, and the import window's
// preview of both choices. The file holds 1,000,000 distinct AS numbers and 100,000 blocked and
// 100,000 allowed applications; the current rules hold a tenth of each (the imported ones among
// them in other letter case), so that both the found and the missing paths are taken.
#include <benchmark/benchmark.h>

#include <string>

#include "app/blocklist_import.hpp"

namespace hm {
namespace {

constexpr std::uint32_t IMPORTED_ASNS = 1'000'000;
constexpr std::uint32_t IMPORTED_APPS = 100'000;

std::string app_path(std::uint32_t i, bool upper) {
  return (upper ? "C:\\PROGRAMS\\APP" : "C:\\Programs\\app") + std::to_string(i) + ".exe";
}

struct Inputs {
  Blocklist current;
  Blocklist imported;

  Inputs() {
    for (std::uint32_t i = 0; i < IMPORTED_ASNS; ++i) imported.asns.push_back(i + 1);
    for (std::uint32_t i = 0; i < IMPORTED_APPS; ++i) {
      imported.blocked_apps.push_back(AppBlock{app_path(i, false), {"DE"}, {3320}, AppRuleKind::Exe});
      imported.allowed_apps.push_back(app_path(i, false) + ".allowed");
    }
    imported.countries = {"us", "de", "cn"};
    for (std::uint32_t i = 0; i < IMPORTED_ASNS; i += 10) current.asns.push_back(i + 1);
    for (std::uint32_t i = 0; i < IMPORTED_APPS; i += 10) {
      current.blocked_apps.push_back(AppBlock{app_path(i, true), {}, {}, AppRuleKind::Exe});
      current.allowed_apps.push_back(app_path(i, true) + ".ALLOWED");
    }
    current.countries = {"US"};
  }
};

const Inputs& inputs() {
  static const Inputs instance;
  return instance;
}

void BM_MergeImport(benchmark::State& state) {
  const Inputs& in = inputs();
  std::size_t asns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Blocklist rules = in.current;
    state.ResumeTiming();
    merge_blocklist(rules, in.imported);
    asns = rules.asns.size();
    benchmark::DoNotOptimize(rules);
  }
  state.counters["asns_after"] = static_cast<double>(asns);
  if (asns != IMPORTED_ASNS) state.SkipWithError("the merged rules lack imported AS numbers");
}
BENCHMARK(BM_MergeImport)->Unit(benchmark::kMillisecond);

// Computed once per file and again only when the rules change, not every frame.
void BM_ImportPreview(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(import_preview(in.current, in.imported));
}
BENCHMARK(BM_ImportPreview)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hm
