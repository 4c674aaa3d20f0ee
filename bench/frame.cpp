// One whole frame of the main window, headless (the toolkit without a renderer), with 10,000
// self-test connections in the table. Target: at most 4 ms of CPU per frame, also with the
// Connections tab narrowed by a search text.
#include <benchmark/benchmark.h>

#include "../tests/support/app_harness.hpp"
#include "app/selftest_rows.hpp"

namespace hm {
namespace {

void fill_selftest_rows(test::AppHarness& harness) {
  harness.app.selftest_rows = build_selftest_rows(10'000, harness.utc.now());
  for (const Connection& row : harness.app.selftest_rows) harness.app.conn_table.insert_or_assign(conn_key(row), row);
}

void BM_Frame10kConnections(benchmark::State& state) {
  test::AppHarness harness;
  fill_selftest_rows(harness);
  harness.run_frame();
  for (auto _ : state) harness.run_frame();
}
BENCHMARK(BM_Frame10kConnections)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Every row is searched; about a tenth of them match.
void BM_Frame10kConnectionsSearched(benchmark::State& state) {
  test::AppHarness harness;
  fill_selftest_rows(harness);
  harness.app.current_tab = MainTab::Connections;
  harness.app.connections_view.search_text = "selftest-001";
  harness.run_frame();
  for (auto _ : state) harness.run_frame();
}
BENCHMARK(BM_Frame10kConnectionsSearched)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace hm
