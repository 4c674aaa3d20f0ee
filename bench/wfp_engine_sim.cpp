// The stand-in engine with large filter sets in one transaction: add and commit, delete all, and
// replace all by the same filters (every call must succeed and leave the filters it was given);
// and how soon the worker puts in force a rule whose program comes after the apply.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/system_services.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "wfp/filter_removal.hpp"
#include "wfp/wfp_session.hpp"
#include "wfp/wfp_worker.hpp"

namespace hm {
namespace {

// A fresh state file for one run; removed again by `sim_done`.
std::filesystem::path bench_store(const char* name) {
  auto path = std::filesystem::temp_directory_path() /
              ("hm-bench-wfp-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove(path);
  return path;
}

void sim_done(std::unique_ptr<WfpEngineSim>& sim) {
  auto path = sim->state_file();
  sim.reset();
  std::filesystem::remove(path);
}

WfpFilter range_filter(std::uint32_t i, bool persistent) {
  WfpFilter f;
  f.layer = LAYER_ALE_AUTH_CONNECT_V4;
  f.sublayer = SUBLAYER_KEY;
  f.provider_key = PROVIDER_KEY;
  f.display_name = "country XX v4";
  f.description = f.display_name;
  f.weight = 0x1000;
  f.persistent = persistent;
  f.conditions = {WfpRemoteRangeV4{i * 256, i * 256 + 255}};
  return f;
}

WfpSessionHandle open_with_objects(WfpEngineSim& sim, bool persistent) {
  WfpSessionHandle s;
  sim.engine_open(WFP_AUTHN_WINNT, WfpSession{"Harrowmark", "bench", !persistent, 0}, s);
  sim.provider_add(s, program_provider(persistent));
  sim.sublayer_add(s, program_sublayer(persistent));
  return s;
}

// False when a call failed.
bool add_all(WfpEngineSim& sim, WfpSessionHandle s, std::int64_t n, bool persistent) {
  bool ok = sim.transaction_begin(s) == 0;
  std::uint64_t id = 0;
  for (std::int64_t i = 0; i < n; ++i)
    ok = sim.filter_add(s, range_filter(static_cast<std::uint32_t>(i), persistent), id) == 0 && ok;
  return sim.transaction_commit(s) == 0 && ok;
}

// Deletes every filter of the program in the open transaction; false when a call failed.
bool delete_all(WfpEngineSim& sim, WfpSessionHandle s) {
  auto ids = list_own_filter_ids(sim, s);
  bool ok = ids.has_value();
  for (std::uint64_t id : ids.value_or(std::vector<std::uint64_t>{})) ok = sim.filter_delete_by_id(s, id) == 0 && ok;
  return ok;
}

// Adds n filters in one transaction and commits (args: n, persistent).
void BM_AddAndCommit(benchmark::State& state) {
  bool persistent = state.range(1) != 0;
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    auto sim = std::make_unique<WfpEngineSim>(bench_store("add"));
    WfpSessionHandle s = open_with_objects(*sim, persistent);
    state.ResumeTiming();
    ok = add_all(*sim, s, state.range(0), persistent) && ok;
    state.PauseTiming();
    sim_done(sim);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  if (!ok) state.SkipWithError("an add or a commit failed");
}
BENCHMARK(BM_AddAndCommit)->Args({20'000, 0})->Args({200'000, 0})->Args({20'000, 1})->Args({200'000, 1})
    ->Unit(benchmark::kMillisecond);

// Lists the program's filters and deletes them all in one transaction (args: n, persistent).
void BM_DeleteAll(benchmark::State& state) {
  bool persistent = state.range(1) != 0;
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    auto sim = std::make_unique<WfpEngineSim>(bench_store("delete"));
    WfpSessionHandle s = open_with_objects(*sim, persistent);
    ok = add_all(*sim, s, state.range(0), persistent) && ok;
    state.ResumeTiming();
    ok = sim->transaction_begin(s) == 0 && delete_all(*sim, s) && sim->transaction_commit(s) == 0 && ok;
    state.PauseTiming();
    ok = list_own_filter_ids(*sim, s).value_or(std::vector<std::uint64_t>{1}).empty() && ok;
    sim_done(sim);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  if (!ok) state.SkipWithError("a call failed, or filters were left");
}
BENCHMARK(BM_DeleteAll)->Args({20'000, 0})->Args({200'000, 0})->Args({20'000, 1})->Args({200'000, 1})
    ->Unit(benchmark::kMillisecond);

// Deletes every filter of the program and adds the same ones again in one transaction, as an
// apply of unchanged rules does (args: n, persistent).
void BM_ReplaceUnchanged(benchmark::State& state) {
  const bool persistent = state.range(1) != 0;
  auto sim = std::make_unique<WfpEngineSim>(bench_store("replace"));
  WfpSessionHandle s = open_with_objects(*sim, persistent);
  bool ok = add_all(*sim, s, state.range(0), persistent);
  for (auto _ : state) {
    ok = sim->transaction_begin(s) == 0 && delete_all(*sim, s) && ok;
    std::uint64_t id = 0;
    for (std::int64_t i = 0; i < state.range(0); ++i)
      ok = sim->filter_add(s, range_filter(static_cast<std::uint32_t>(i), persistent), id) == 0 && ok;
    ok = sim->transaction_commit(s) == 0 && ok;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  const auto after = list_own_filter_ids(*sim, s);
  const bool kept = after && static_cast<std::int64_t>(after->size()) == state.range(0);
  sim_done(sim);
  if (!ok) state.SkipWithError("a call failed");
  else if (!kept) state.SkipWithError("the replace did not leave the filters it was given");
}
BENCHMARK(BM_ReplaceUnchanged)->Args({200'000, 0})->Args({200'000, 1})->Unit(benchmark::kMillisecond);

// Waits up to a minute for `done`.
template <class Done>
bool within_a_minute(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A blocked program that is not there at the apply, then made: the time from its file's making to
// its filters committed by the worker with no command (the target: within 1 s).
void BM_MissingProgramTakenUp(benchmark::State& state) {
  const std::filesystem::path dir = bench_store("late");
  std::filesystem::create_directories(dir);
  const std::string late = (dir / "late.exe").string();
  for (auto _ : state) {
    std::filesystem::remove(late);
    auto sim = std::make_shared<WfpEngineSim>(dir / "store");
    auto status = std::make_shared<WfpStatus>();
    auto [commands, received] = make_channel<WfpCommand>();
    auto [events, unread] = make_channel<BlockEvent>();
    std::thread worker(run_wfp_worker, std::move(received), std::move(events), status,
                       WfpWorkerSetup{sim, make_system_file_system(), dir / "wfp-diag.log"});
    RuleSet rules;
    rules.blocklist.blocked_apps = {AppBlock{late, {}, {}, AppRuleKind::Exe}};
    commands.send(WfpCommand{std::move(rules)});
    const bool waiting = within_a_minute([&] { return !status->missing_programs().empty(); });
    const auto made = std::chrono::steady_clock::now();
    std::ofstream(late) << "x";
    const bool taken_up = waiting && within_a_minute([&] { return status->filter_count == 2u; });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());
    commands = Sender<WfpCommand>();
    worker.join();
    if (!taken_up) {
      state.SkipWithError(waiting ? "the program's rule was not in force a minute after it came"
                                  : "the apply did not say the program was missing");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MissingProgramTakenUp)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hm
