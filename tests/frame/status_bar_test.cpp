// The bottom status bar through whole frames.
#include <gtest/gtest.h>

#include "../support/app_fixture.hpp"
#include "../support/table_bytes.hpp"
#include "../support/frame_helpers.hpp"

namespace hm {
namespace {

using test::drew;

// Each test starts after one frame has already been drawn, so the frame a test checks is never the
// first.
class StatusBar : public test::AppFixture {
 protected:
  void SetUp() override { run_frame(); }

  // Only the pid and the country are set, which is all the status bar's counters read in these
  // tests.
  void add_connection(std::uint32_t pid, std::optional<std::string> country) {
    Connection conn;
    conn.pid = pid;
    conn.country = std::move(country);
    put_connection(conn);
  }
};

TEST_F(StatusBar, CountersTheTableBuildAndTheLogFile) {
  // Four connections but three country values, DE twice, FR once and one with none, so the bar
  // reads "countries 2": a repeated country counts once and a missing one not at all.
  add_connection(1, "DE");
  add_connection(2, "DE");
  add_connection(3, "FR");
  add_connection(4, std::nullopt);
  app.blocked_today = 12345;  // wider than its field: shown in full
  // Seven default-built alerts are enough to make the alert counter read 7.
  app.alert_engine->lock()->alerts.alerts.resize(7);
  const std::string drawn = run_frame();
  // With no tables loaded the build reads "unknown", and the log path is the event log's own file
  // path.
  EXPECT_TRUE(drew(drawn, "connections 4 countries 2 blocked today 12345 alerts 7 lokar build unknown log " +
                              app.event_log->file_path().string()))
      << drawn;
}

TEST_F(StatusBar, EmptyTablesReadZeroAndTheLoadedTableShowsItsDate) {
  auto tables = std::make_shared<IpTables>();
  // A header that declares zero entries still loads, and its date field becomes the build shown in
  // the bar.
  tables->country = parse_country_table(test::TableBytes().header("LKXB", "2026-10", 0, 0).span());
  app.tables = tables;
  const std::string drawn = run_frame();
  EXPECT_TRUE(drew(drawn, "connections 0 countries 0 blocked today 0 alerts 0 lokar build 2026-10 log ")) << drawn;
}

}  // namespace
}  // namespace hm
