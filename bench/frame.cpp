// One whole frame of the main window, headless (the toolkit without a renderer), with 10,000
// self-test connections in the table. Target: at most 4 ms of CPU per frame.
#include <benchmark/benchmark.h>

#include "../tests/support/app_harness.hpp"
#include "app/selftest_rows.hpp"

namespace hm {
namespace {

void BM_Frame10kConnections(benchmark::State& state) {
  test::AppHarness harness;
  harness.app.selftest_rows = build_selftest_rows(10'000, harness.utc.now());
  for (const Connection& row : harness.app.selftest_rows) harness.app.conn_table.insert_or_assign(conn_key(row), row);
  harness.run_frame();
  for (auto _ : state) harness.run_frame();
}
BENCHMARK(BM_Frame10kConnections)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace hm
