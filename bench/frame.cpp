// One whole frame of the main window, headless (the toolkit without a renderer): with 10,000
// self-test connections in the table (also with the Connections tab narrowed by a search
// text), with the "Watch & Alerts" tab showing the most alerts the engine keeps, and with the
// world map drawn. Target: at most 4 ms of CPU per frame.
#include <benchmark/benchmark.h>

#include <imgui.h>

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

// The same frame with the built-in world map drawn, the connections spread over its countries,
// at the start view and zoomed in 8 times (most countries then lie outside the map). The
// pointer rests over the map, so the hover test and text run too. The second argument says
// whether the table changes before every frame (the map then sums it up again), as it does
// after each poll of the monitor. Only the frame itself is timed, not the test harness's
// reading back of the drawn text.
void BM_FrameWithMap10kConnections(benchmark::State& state) {
  test::AppHarness harness;
  harness.app.world_map = load_world_map();
  const std::vector<MapCountry>& countries = *harness.app.world_map;
  harness.app.selftest_rows = build_selftest_rows(10'000, harness.utc.now());
  for (std::size_t i = 0; i < harness.app.selftest_rows.size(); ++i) {
    Connection& row = harness.app.selftest_rows[i];
    row.country = std::string(countries[i % countries.size()].code_text());
    harness.app.conn_table.insert_or_assign(conn_key(row), row);
  }
  harness.app.map_view.zoom = static_cast<float>(state.range(0));
  harness.app.map_view.center_lon = 10;
  harness.app.map_view.center_lat = 50;
  harness.run_frame();
  const MapRect rect = harness.app.map_view.cache_rect;
  harness.ui.move_mouse(ImVec2((rect.min_x + rect.max_x) / 2, (rect.min_y + rect.max_y) / 2));
  harness.run_frame();
  const bool table_changes = state.range(1) != 0;
  for (auto _ : state) {
    if (table_changes) ++harness.app.conn_generation;
    ImGui::NewFrame();
    harness.frame_body();
    ImGui::Render();
  }
}
BENCHMARK(BM_FrameWithMap10kConnections)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"zoom", "table_changes"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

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
