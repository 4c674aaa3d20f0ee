// One whole frame of the main window, headless (the toolkit without a renderer), with 10,000
// self-test connections in the table, or with the "Watch & Alerts" tab showing the most alerts
// the engine keeps. Target: at most 4 ms of CPU per frame.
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

void BM_FrameWatchAlertsTab1000Alerts(benchmark::State& state) {
  test::AppHarness harness;
  harness.app.current_tab = MainTab::WatchAlerts;
  {
    auto engine = harness.app.alert_engine->lock();
    for (std::size_t i = 0; i < MAX_ALERTS; ++i) {
      Alert alert;
      alert.ts = add_seconds(harness.utc.now(), -static_cast<std::int64_t>(i));
      alert.kind = AlertKind::NewCountry;
      alert.exe_path = "C:\\Apps\\tool" + std::to_string(i % 40) + ".exe";
      alert.process_name = "tool.exe";
      alert.remote_port = 443;
      alert.country = "DE";
      alert.asn = 3320;
      alert.org = "Deutsche Telekom AG";
      alert.severity = 3;
      record_alert(*engine, alert);
    }
  }
  harness.run_frame();
  for (auto _ : state) harness.run_frame();
}
BENCHMARK(BM_FrameWatchAlertsTab1000Alerts)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace hm
