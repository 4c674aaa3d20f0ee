// The Log tab through whole frames: the newest events, the map's country, the CSV export.
#include <gtest/gtest.h>

#include <algorithm>

#include "log/csv_export.hpp"
#include "panel_fixture.hpp"

namespace hm {
namespace {

// Events are written straight into the event log, and the Log tab is read from the second of two
// frames.
class LogTab : public test::PanelFixture {
 protected:
  LogTab() { app.current_tab = MainTab::Log; }
  void log(const Connection& c, LogEventKind kind, std::uint64_t extra = 0) {
    log_connection_event(*app.event_log, c, kind, extra);
  }
  std::string frames() {
    run_frame();
    return run_frame();
  }
};

TEST_F(LogTab, EventsNewestFirstWithTheirTexts) {
  // This connection is an hour old, so both of its events carry 19:26:40, an hour before the BLOCK
  // row. The time shown is the connection's first-seen time.
  Connection c = connection("C:\\Apps\\a.exe", "93.184.216.34", "US", 3600);
  c.asn = 15133;
  log(c, LogEventKind::New);
  // The End event's extra value of 5000 is drawn as (5.0s).
  log(c, LogEventKind::End, 5000);
  Connection v6 = connection("C:\\Apps\\b.exe", "2001:db8::1", std::nullopt, 0);
  // The newest event comes first. A row with no country shows ? and no ASN cell.
  log(v6, LogEventKind::Block, 77);
  const std::string drawn = frames();
  EXPECT_TRUE(has(drawn, "Last 3 events (newest first) Export CSV")) << drawn;
  EXPECT_TRUE(has(drawn, "Time Event Process Remote Country ASN\n"
                         "20:26:40 BLOCK b.exe 2001:db8::1:443 ?\n"
                         "19:26:40 END (5.0s) a.exe 93.184.216.34:443 US 15133\n"
                         "19:26:40 NEW a.exe 93.184.216.34:443 US 15133\n"))
      << drawn;
}

// A drop the engine names the sender of shows its process, whatever rule refused it.
TEST_F(LogTab, ADropShowsTheProcessThatSentIt) {
  // A drop reported by the engine is shown with the last part of its app path as the process name.
  BlockEvent drop;
  drop.app_path = "/usr/bin/curl";
  drop.pid = 4242;
  drop.filter_id = 77;
  drop.time = utc.now();
  drop.remote = *parse_ip("93.184.216.34");
  drop.remote_port = 443;
  drop.local = *parse_ip("10.0.0.2");
  drop.local_port = 50000;
  drop.protocol = 6;
  block_tx.send(drop);
  const std::string drawn = frames();
  EXPECT_TRUE(has(drawn, "BLOCK curl 93.184.216.34:443")) << drawn;
}

// The frame writes a flood's summary once its second is over: one row with the count.
TEST_F(LogTab, AFloodOfBlocksIsOneRowWithItsCount) {
  const Connection c = connection("C:\\Apps\\a.exe", "93.184.216.34", "US");
  // All of these land within one second, and at first only the lines within the per-target limit
  // are listed, ten here.
  for (std::uint64_t i = 0; i < FLOOD_LINES_PER_TARGET + 250; ++i) log(c, LogEventKind::Block, 77);
  EXPECT_TRUE(has(frames(), "Last 10 events (newest first)"));
  // Once the clock moves on a second, the 250 over the limit become one ×250 row, making 11
  // events.
  utc.advance_seconds(1);
  const std::string drawn = frames();
  EXPECT_TRUE(has(drawn, "Last 11 events (newest first)")) << drawn;
  EXPECT_TRUE(has(drawn, "Time Event Process Remote Country ASN\n"
                         "20:26:40 BLOCK ×250 a.exe 93.184.216.34:443 US\n"
                         "20:26:40 BLOCK a.exe 93.184.216.34:443 US\n"))
      << drawn;
}

TEST_F(LogTab, AtMost500EventsAreShown) {
  // Of 600 events, the list shows the last 500.
  for (int i = 0; i < 600; ++i) log(connection("C:\\Apps\\a.exe", "93.184.216.34", "US"), LogEventKind::New);
  EXPECT_TRUE(has(frames(), "Last 500 events (newest first)"));
}

TEST_F(LogTab, TheMapsCountryNarrowsTheListButNotTheExport) {
  log(connection("C:\\Apps\\a.exe", "93.184.216.34", "US"), LogEventKind::New);
  // The selection US also matches a lower-case us, while rows with no country or another country
  // are left out.
  log(connection("C:\\Apps\\b.exe", "1.1.1.1", "us"), LogEventKind::New);
  log(connection("C:\\Apps\\c.exe", "8.8.8.8", std::nullopt), LogEventKind::New);
  log(connection("C:\\Apps\\d.exe", "9.9.9.9", "DE"), LogEventKind::New);
  app.selected_country = "US";
  const std::string drawn = frames();
  EXPECT_TRUE(has(drawn, "Last 2 events (newest first) country:US Export CSV")) << drawn;
  EXPECT_FALSE(has(drawn, "c.exe"));
  EXPECT_FALSE(has(drawn, "d.exe"));

  click("Export CSV");
  const auto exports = std::filesystem::directory_iterator(dir.path() / "logs");
  std::vector<std::filesystem::path> files;
  for (const auto& entry : exports)
    if (entry.path().filename().string().starts_with("export-")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  // The file is named after the test clock's time.
  EXPECT_EQ(files[0].filename(), "export-20260528-202640.csv");
  EXPECT_EQ(app.status_line, "CSV: " + files[0].string());
  const std::string text = read_file(files[0]).value();
  EXPECT_TRUE(text.starts_with(std::string(EVENT_CSV_HEADER) + "\n")) << text;
  // The export ignores the selection: the header and all four events make five lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST_F(LogTab, AFailedExportIsShownInTheStatusLine) {
  log(connection("C:\\Apps\\a.exe", "93.184.216.34", "US"), LogEventKind::New);
  // A file placed where the logs folder belongs makes the export fail, and the error goes to the
  // status line.
  std::filesystem::remove_all(dir.path() / "logs");
  ASSERT_TRUE(write_file_atomic(dir.path() / "logs", "a file where the folder should be"));
  frames();
  click("Export CSV");
  EXPECT_TRUE(app.status_line.starts_with("CSV export failed: ")) << app.status_line;
}

}  // namespace
}  // namespace hm
