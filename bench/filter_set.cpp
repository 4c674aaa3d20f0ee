// Building the filter set for a large rule set and applying it whole through the stand-in engine:
// the three countries with the most ranges in the built-in table, the 50 AS numbers with the most
// ranges, and allowlist mode with 100 approved applications.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/file_system.hpp"
#include "platform/linux/wfp_engine_sim.hpp"
#include "wfp/filter_apply.hpp"
#include "wfp/filter_build.hpp"

namespace hm {
namespace {

struct Inputs {
  std::filesystem::path dir;
  std::shared_ptr<const IpTables> tables;
  Blocklist blocklist;
  LinuxFileSystem fs;

  Inputs() {
    dir = std::filesystem::temp_directory_path() / ("hm-bench-filterset-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    IpTables t;
    t.country = parse_country_table(builtin_country_table());
    t.asn = parse_asn_table(builtin_asn_table());
    tables = std::make_shared<const IpTables>(std::move(t));

    std::map<std::string, std::size_t> by_country;
    for (std::size_t i = 0; i < tables->country->ipv4_ranges.size(); ++i) {
      const CountryCode& c = tables->country->ipv4_ranges.value(i);
      ++by_country[std::string(c.data(), 2)];
    }
    for (std::size_t i = 0; i < tables->country->ipv6_ranges.size(); ++i) {
      const CountryCode& c = tables->country->ipv6_ranges.value(i);
      ++by_country[std::string(c.data(), 2)];
    }
    std::map<std::uint32_t, std::size_t> by_asn;
    for (std::size_t i = 0; i < tables->asn->ipv4_ranges.size(); ++i) ++by_asn[tables->asn->ipv4_ranges.value(i).asn];
    for (std::size_t i = 0; i < tables->asn->ipv6_ranges.size(); ++i) ++by_asn[tables->asn->ipv6_ranges.value(i).asn];

    for (const auto& code : top(by_country, 3)) blocklist.countries.push_back(code);
    for (std::uint32_t asn : top(by_asn, 50)) blocklist.asns.push_back(asn);
    for (int i = 0; i < 100; ++i) {
      auto exe = dir / ("app" + std::to_string(i) + ".exe");
      std::ofstream(exe) << "x";
      blocklist.allowed_apps.push_back(exe.string());
    }
  }
  ~Inputs() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  template <class Key>
  static std::vector<Key> top(const std::map<Key, std::size_t>& counts, std::size_t n) {
    std::vector<std::pair<std::size_t, Key>> order;
    for (const auto& [key, count] : counts) order.emplace_back(count, key);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Key> keys;
    for (std::size_t i = 0; i < n && i < order.size(); ++i) keys.push_back(order[i].second);
    return keys;
  }
};

Inputs& inputs() {
  static Inputs instance;
  return instance;
}

// As the worker builds: into the storage of the previous build (one build before timing).
void BM_BuildFilterSet(benchmark::State& state) {
  Inputs& in = inputs();
  FilterSet set;
  rebuild_filter_set(set, in.blocklist, *in.tables, true, {}, {}, in.fs);
  for (auto _ : state) {
    rebuild_filter_set(set, in.blocklist, *in.tables, true, {}, {}, in.fs);
    benchmark::DoNotOptimize(set);
  }
  state.counters["filters"] = static_cast<double>(set.filters.size());
}
BENCHMARK(BM_BuildFilterSet)->Unit(benchmark::kMillisecond);

// Into fresh storage every time: adds the cost of first-touching that memory.
void BM_BuildFilterSetFresh(benchmark::State& state) {
  Inputs& in = inputs();
  std::size_t filters = 0;
  for (auto _ : state) {
    FilterSet set = build_filter_set(in.blocklist, *in.tables, true, {}, {}, in.fs);
    filters = set.filters.size();
    benchmark::DoNotOptimize(set);
  }
  state.counters["filters"] = static_cast<double>(filters);
}
BENCHMARK(BM_BuildFilterSetFresh)->Unit(benchmark::kMillisecond);

// Each iteration is one whole apply: build, delete the previous set, add the new one, commit.
// The first apply, which has nothing to delete, runs before timing.
void BM_ApplyFilterSet(benchmark::State& state) {
  Inputs& in = inputs();
  auto store = in.dir / "wfp-store";
  auto sim = std::make_shared<WfpEngineSim>(store);
  auto events = make_channel<BlockEvent>();
  WfpEngine engine(sim, events.first, false);
  RuleSet rules{in.blocklist, in.tables, true};
  WfpStatus status;
  FilterSet set;
  apply_filter_set(engine, in.fs, rules, {}, {}, status, in.dir / "wfp-diag.log", set);
  for (auto _ : state) apply_filter_set(engine, in.fs, rules, {}, {}, status, in.dir / "wfp-diag.log", set);
  state.counters["filters"] = static_cast<double>(status.filter_count);
}
BENCHMARK(BM_ApplyFilterSet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hm
