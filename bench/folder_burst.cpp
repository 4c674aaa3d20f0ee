// A burst of rule changes as a user meets it: the whole program, filtering through the engine
// service with persistent filters and every country of the built-in table blocked (some 700,000
// address ranges), watches a folder with a block-everything rule. New programs (copies of bash)
// land in that folder by rename(), spread evenly over `spread_s` seconds (0: all at once); each
// one the folder refresh finds is a rule change and an apply of its own. Timed from the last
// landing until a run of that last program, in the service's cgroup, is refused its connect to
// a loopback listener (`last_enforced_s`; target 10 s with 30 programs). `applies`: the applies
// committed from the first landing until then, `apply_ms` their median as the program times
// them; `blocked`: the programs refused once the last one was (all of them, or one was lost).
// Runs in network and mount namespaces and a cgroup of its own on a private Xvfb; needs root.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/temp_dir.hpp"
#include "config/blocklist.hpp"
#include "config/config.hpp"
#include "process_runs.hpp"

namespace {

using namespace std::chrono_literals;

// How long the last program may stay unblocked before the run gives up.
constexpr auto ENFORCE_LIMIT = 900s;

// Whether a run of `program` in `cgroup` is refused its connect; nothing when the probe itself
// failed (the program could not join the cgroup or start).
std::optional<bool> refused(const std::filesystem::path& program, const hm::test::TestCgroup& cgroup,
                            const hm::bench::TcpListener& listener) {
  const int status = hm::bench::connect_from(program, cgroup, listener.port());
  listener.drain();
  if (status == 0 || status == 1) return status == 1;
  return std::nullopt;
}

// Every country blocked, and `folder` under a watch entry that blocks everything in it.
hm::Blocklist blocklist_with_blocked_folder(const std::filesystem::path& folder) {
  hm::Blocklist blocklist = hm::bench::every_country();
  hm::WatchEntry entry;
  entry.id = 1;
  entry.path = folder.string() + "/";
  entry.kind = hm::AppRuleKind::Folder;
  entry.policy = hm::WatchPolicy::block_all();
  entry.created = entry.updated = hm::UtcTime::now();
  blocklist.watch.push_back(std::move(entry));
  blocklist.watch_next_id = 1;
  return blocklist;
}

void BM_FolderBurstEnforced(benchmark::State& state) {
  const auto files = static_cast<int>(state.range(0));
  const std::chrono::seconds spread(state.range(1));
  std::optional<hm::bench::PrivateXServer> x;
  if (!hm::bench::start_x_server(x, "1440x900x24")) return state.SkipWithError("no X server (Xvfb) for the program");
  static const std::optional<std::string> namespaces = hm::bench::enter_private_namespaces();
  if (namespaces) return state.SkipWithError(namespaces->c_str());
  auto made = hm::test::TestCgroup::create();
  if (!made) return state.SkipWithError(made.error().c_str());
  const hm::test::TestCgroup& cgroup = **made;
  const hm::bench::TcpListener listener;
  if (listener.port() == 0) return state.SkipWithError("no loopback listener");
  const std::filesystem::path bash = std::filesystem::canonical("/bin/bash");

  for (auto _ : state) {
    hm::test::TempDir dir;
    const std::filesystem::path folder = dir.path() / "blocked", staging = dir.path() / "staging";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(staging);
    std::vector<std::filesystem::path> staged, landed;
    for (int i = 0; i < files; ++i) {
      const std::string name = "program-" + std::to_string(i);
      staged.push_back(staging / name);
      landed.push_back(folder / name);
      std::filesystem::copy_file(bash, staged.back());
    }
    hm::bench::ProgramThroughService run(dir.path(), x->display());
    if (!run.start_service(HM_ENGINE, cgroup.path())) return state.SkipWithError("the engine service did not start");
    hm::Config config = hm::default_config();
    config.persistent_rules = true;
    if (!hm::save_config(run.app_dir() / "config.json", config) ||
        !hm::save_blocklist(run.app_dir() / "blocklist.json", blocklist_with_blocked_folder(folder)))
      return state.SkipWithError("cannot write the program's settings");
    run.start_program(HM_PROGRAM);
    if (!run.wait_until_settled(2, 2s, 600s)) return state.SkipWithError("the start's applies did not end within ten minutes");
    // With the filters in place a program outside the folder connects: a refusal later is the
    // folder rule's.
    if (refused(staged.front(), cgroup, listener) != false)
      return state.SkipWithError("a program outside the blocked folder cannot connect");

    const std::size_t applies_before = hm::bench::apply_times(run.diag_log()).size();
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < files; ++i) {
      if (files > 1) std::this_thread::sleep_until(first + spread * i / (files - 1));
      std::filesystem::rename(staged[i], landed[i]);
    }
    const auto last = std::chrono::steady_clock::now();
    std::optional<bool> blocked = false;
    while (blocked == false && std::chrono::steady_clock::now() - last < ENFORCE_LIMIT) {
      blocked = refused(landed.back(), cgroup, listener);
      if (blocked == false) std::this_thread::sleep_for(20ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
    if (!blocked) return state.SkipWithError("a run of the last program could not be started in the cgroup");
    if (!*blocked) return state.SkipWithError("the last program was never refused");
    const std::vector<double> times = hm::bench::apply_times(run.diag_log());
    int blocked_count = 0;
    for (const auto& program : landed) blocked_count += refused(program, cgroup, listener) == true;
    state.SetIterationTime(seconds);
    state.counters["last_enforced_s"] = seconds;
    state.counters["applies"] = static_cast<double>(times.size() - applies_before);
    state.counters["apply_ms"] =
        hm::bench::median(std::vector<double>(times.begin() + static_cast<std::ptrdiff_t>(applies_before), times.end()));
    state.counters["blocked"] = blocked_count;
    if (blocked_count != files)
      return state.SkipWithError(
          (std::to_string(blocked_count) + " of the " + std::to_string(files) + " programs were refused: a change was lost")
              .c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A smoke run lands three programs, over three seconds and at once, through the same path.
  const bool smoke = hm::bench::smoke_run(argc, argv);
  const std::int64_t files = smoke ? 3 : 30, spread_s = smoke ? 3 : 65;
  benchmark::RegisterBenchmark("BM_FolderBurstEnforced", BM_FolderBurstEnforced)
      ->ArgNames({"files", "spread_s"})
      ->Args({files, spread_s})
      ->Args({files, 0})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
