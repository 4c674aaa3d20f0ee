// Building the filter set for a large rule set and applying it whole through the stand-in engine:
// the three countries with the most ranges in the built-in table, the 50 AS numbers with the most
// ranges, and allowlist mode with 100 approved applications; and a rule set that blocks a very
// large number of distinct AS numbers (most of them with no range in the table).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/file_system.hpp"
#include "platform/wfp_engine_sim.hpp"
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
    t.country = builtin_country_table();
    t.asn = builtin_asn_table();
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
    for (std::size_t i = 0; i < tables->asn->ipv4_ranges.size(); ++i) ++by_asn[tables->asn->ipv4_ranges.value(i)];
    for (std::size_t i = 0; i < tables->asn->ipv6_ranges.size(); ++i) ++by_asn[tables->asn->ipv6_ranges.value(i)];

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

// A blocklist of `state.range(0)` distinct AS numbers (1, 2, 3, …), as an import of a long list
// leaves it; built into kept storage as the worker does.
void BM_BuildFilterSetManyAsns(benchmark::State& state) {
  Inputs& in = inputs();
  Blocklist blocklist;
  for (std::int64_t asn = 1; asn <= state.range(0); ++asn) blocklist.asns.push_back(static_cast<std::uint32_t>(asn));
  FilterSet set;
  rebuild_filter_set(set, blocklist, *in.tables, false, {}, {}, in.fs);
  for (auto _ : state) {
    rebuild_filter_set(set, blocklist, *in.tables, false, {}, {}, in.fs);
    benchmark::DoNotOptimize(set);
  }
  state.counters["filters"] = static_cast<double>(set.filters.size());
}
BENCHMARK(BM_BuildFilterSetManyAsns)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// An engine holding the filters of one apply, as after the program's first apply.
struct AppliedEngine {
  explicit AppliedEngine(Inputs& inputs)
      : in(inputs),
        sim(std::make_shared<WfpEngineSim>(in.dir / "wfp-store")),
        events(make_channel<BlockEvent>()),
        engine(sim, events.first, false),
        rules{in.blocklist, in.tables, true} {
    first_ok = apply();
  }
  // False when the apply failed.
  bool apply() { return !apply_filter_set(engine, in.fs, rules, {}, {}, status, in.dir / "wfp-diag.log", set); }

  Inputs& in;
  std::shared_ptr<WfpEngineSim> sim;
  std::pair<Sender<BlockEvent>, Receiver<BlockEvent>> events;
  WfpEngine engine;
  RuleSet rules;
  WfpStatus status;
  FilterSet set;
  bool first_ok = false;
};

double seconds_of(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The first apply that replaces a set (build, delete the filters of the first apply, add the new
// ones, commit) in an engine that has seen one apply before, as at the program's second apply.
// Each iteration starts from a new engine; only the replacing apply is timed.
void BM_ApplyFilterSetFirstReplace(benchmark::State& state) {
  Inputs& in = inputs();
  std::uint32_t filters = 0;
  for (auto _ : state) {
    AppliedEngine applied(in);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = applied.first_ok && applied.apply();
    state.SetIterationTime(seconds_of(std::chrono::steady_clock::now() - start));
    if (!ok) return state.SkipWithError("the apply failed");
    filters = applied.status.filter_count;
  }
  state.counters["filters"] = static_cast<double>(filters);
}
BENCHMARK(BM_ApplyFilterSetFirstReplace)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every later apply of the same rules in one engine: the first apply and the first replacing
// one run before timing.
void BM_ApplyFilterSetRepeated(benchmark::State& state) {
  AppliedEngine applied(inputs());
  bool ok = applied.first_ok && applied.apply();
  for (auto _ : state) ok = applied.apply() && ok;
  state.counters["filters"] = static_cast<double>(applied.status.filter_count);
  if (!ok) state.SkipWithError("an apply failed");
}
BENCHMARK(BM_ApplyFilterSetRepeated)->Unit(benchmark::kMillisecond);


// Every country of the built-in table blocked (some 700,000 filters): the first apply into an
// empty engine, and an apply of the same rules afterwards, which the engine should turn into
// next to no work (`vs_first` is its share of the first apply's time).
struct AllCountries {
  AllCountries() {
    Inputs& in = inputs();
    std::set<std::string> codes;
    for (std::size_t i = 0; i < in.tables->country->ipv4_ranges.size(); ++i) {
      const CountryCode& c = in.tables->country->ipv4_ranges.value(i);
      codes.emplace(c.data(), 2);
    }
    blocklist.countries.assign(codes.begin(), codes.end());
  }
  Blocklist blocklist;
};

void BM_ApplyAllCountries(benchmark::State& state) {
  static AllCountries all;
  Inputs& in = inputs();
  const bool unchanged = state.range(0) == 1;
  double first_total = 0, timed_total = 0;
  std::uint32_t filters = 0;
  for (auto _ : state) {
    auto sim = std::make_shared<WfpEngineSim>(in.dir / "wfp-store-all");
    auto events = make_channel<BlockEvent>();
    WfpEngine engine(sim, events.first, false);
    RuleSet rules{all.blocklist, in.tables, false};
    WfpStatus status;
    FilterSet set;
    bool ok = true;
    auto apply = [&] {
      const auto start = std::chrono::steady_clock::now();
      ok = !apply_filter_set(engine, in.fs, rules, {}, {}, status, in.dir / "wfp-diag.log", set) && ok;
      return seconds_of(std::chrono::steady_clock::now() - start);
    };
    const double first = apply();
    const std::uint32_t first_filters = status.filter_count;
    const double timed = unchanged ? apply() : first;
    if (!ok) return state.SkipWithError("an apply failed");
    if (status.filter_count != first_filters) return state.SkipWithError("the unchanged apply changed the filter count");
    first_total += first;
    timed_total += timed;
    state.SetIterationTime(timed);
    filters = status.filter_count;
  }
  state.counters["filters"] = static_cast<double>(filters);
  state.counters["vs_first"] = timed_total / first_total;
}
BENCHMARK(BM_ApplyAllCountries)->ArgName("unchanged")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hm
