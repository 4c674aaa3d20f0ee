/*
 * Tests the event log: the exact JSON line written for each record kind, the in-memory ring of
 * recent events, and daily files named after each record's own day. It also covers batches that
 * hold lines back until they close, the file-logging switch, and the CSV export with its quoting
 * and spreadsheet-formula guard. The BlockFloodLog fixture feeds bursts of block events to check
 * how a flood is cut down to a few single lines plus one summary line per second. Each test works
 * in its own temporary folder, which DataDir makes before the test and removes after it.
 */
#include "log/event_log.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "log/csv_export.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own. The name joins the process id and the test's name,
// so concurrent runs and different tests never share files.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hm-log-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that stopped before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns "<missing>" when the file cannot be read, so comparing an absent file against any
  // expected text fails and shows a readable value.
  std::string read(const fs::path& p) { return read_file(p).value_or("<missing>"); }
  fs::path dir_;
};

UtcTime at(int year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s, std::uint32_t nanos = 0) {
  return UtcTime{civil_to_unix(year, month, day, h, m, s), nanos};
}

// A connection with every field set, so each JSON key and CSV column has a known value.
Connection sample() {
  Connection c;
  c.timestamp = at(2026, 12, 14, 9, 30, 5, 250'000'000);
  c.pid = 4242;
  c.process_name = "firefox.exe";
  c.exe_path = "C:\\Program Files\\Mozilla Firefox\\firefox.exe";
  c.proto = Proto::Tcp;
  c.local_addr = SocketAddr{*parse_ip("192.168.1.20"), 51034};
  c.remote_addr = *parse_ip("93.184.216.34");
  c.remote_port = 443;
  c.country = "US";
  c.state = 5;
  c.asn = 15133;
  c.org = "EDGECAST";
  return c;
}

TEST(EventJsonLine, ExactLinesOfTheThreeKinds) {
  Connection c = sample();
  // The keys always come in the same order. A timestamp whose nanoseconds are a whole number of
  // milliseconds is written with three fraction digits, so 250'000'000 gives ".250".
  EXPECT_EQ(event_json_line({LogEventKind::New, 0, c}),
            R"({"kind":"new","timestamp":"2026-12-14T09:30:05.250Z","pid":4242,"process_name":"firefox.exe",)"
            R"("exe_path":"C:\\Program Files\\Mozilla Firefox\\firefox.exe","proto":"Tcp",)"
            R"("local_addr":"192.168.1.20:51034","remote_addr":"93.184.216.34","remote_port":443,)"
            R"("country":"US","state":5,"asn":15133,"org":"EDGECAST"})");

  c.timestamp = at(2026, 12, 14, 9, 30, 5);
  // End lines put duration_ms before the timestamp. With zero nanoseconds the timestamp has no
  // fraction at all; the first 70 characters cover just these keys.
  EXPECT_EQ(event_json_line({LogEventKind::End, 5000, c}).substr(0, 70),
            R"({"kind":"end","duration_ms":5000,"timestamp":"2026-12-14T09:30:05Z","p)");

  // A drop record: unspecified local address of the IPv6 family, nothing known of the remote.
  Connection drop;
  drop.timestamp = at(2026, 12, 14, 23, 0, 0, 1'500);
  drop.exe_path = "\\device\\harddiskvolume3\\tools\\a\"b\\c\x01\t\xc3\xa9.exe";
  drop.process_name = "c\x01\t\xc3\xa9.exe";
  drop.proto = Proto::Udp;
  drop.local_addr = SocketAddr{*parse_ip("::"), 5353};
  drop.remote_addr = *parse_ip("2001:0db8:0000:0000:0000:ff00:0042:8329");
  drop.remote_port = 53;
  // 1'500 nanoseconds is not a whole millisecond, so all nine digits are written. The remote is
  // shortened, with leading zeros dropped and the run of zero groups folded into "::". Unknown
  // fields are written as null.
  EXPECT_EQ(event_json_line({LogEventKind::Block, 77, drop}),
            R"({"kind":"block","filter_id":77,"timestamp":"2026-12-14T23:00:00.000001500Z","pid":0,)"
            R"("process_name":"c\u0001\t)" "\xc3\xa9" R"(.exe","exe_path":"\\device\\harddiskvolume3\\tools\\a\"b\\c\u0001\t)"
            "\xc3\xa9" R"(.exe","proto":"Udp","local_addr":"[::]:5353","remote_addr":"2001:db8::ff00:42:8329",)"
            R"("remote_port":53,"country":null,"state":null,"asn":null,"org":null})");

  drop.local_addr = SocketAddr{*parse_ip("::ffff:10.1.2.3"), 80};
  // Block lines carry filter_id even when it is 0, and an IPv4-mapped IPv6 local address is put in
  // brackets like any IPv6 address.
  EXPECT_NE(event_json_line({LogEventKind::Block, 0, drop}).find(R"("filter_id":0,)"), std::string::npos);
  EXPECT_NE(event_json_line({LogEventKind::Block, 0, drop}).find(R"("local_addr":"[::ffff:10.1.2.3]:80")"),
            std::string::npos);
}

TEST_F(DataDir, RingKeepsTheNewest2000) {
  EventLog log(dir_, at(2026, 12, 14, 0, 0, 0), false);
  Connection c = sample();
  // Logs one event more than the ring holds; pid i numbers each event so the order can be checked.
  for (std::uint32_t i = 0; i < EVENT_LOG_CAPACITY + 1; ++i) {
    c.pid = i;
    log_connection_event(log, c, LogEventKind::New, 0);
  }
  // recent_events returns the newest event first, and SIZE_MAX asks for all of them.
  auto all = recent_events(log, SIZE_MAX);
  ASSERT_EQ(all.size(), EVENT_LOG_CAPACITY);
  EXPECT_EQ(all.front().connection.pid, EVENT_LOG_CAPACITY);
  EXPECT_EQ(all.back().connection.pid, 1u);  // pid 0, the oldest, is gone
  auto recent = recent_events(log, 500);
  ASSERT_EQ(recent.size(), 500u);
  // The 500 newest events, counting down from pid EVENT_LOG_CAPACITY.
  for (std::size_t i = 0; i < recent.size(); ++i) EXPECT_EQ(recent[i].connection.pid, EVENT_LOG_CAPACITY - i);
  // A log just made has an empty ring.
  EXPECT_TRUE(recent_events(EventLog(dir_, c.timestamp, false), 500).empty());
}

TEST_F(DataDir, DailyFileIsNamedByTheRecordsOwnDay) {
  EventLog log(dir_, at(2026, 12, 14, 12, 0, 0), true);
  EXPECT_EQ(log.file_path(), dir_ / "logs" / "connections-20261214.jsonl");
  Connection c = sample();
  c.timestamp = at(2026, 12, 14, 23, 59, 58);
  // Logs a record with a first-seen time two seconds before the day ends.
  log_connection_event(log, c, LogEventKind::New, 0);
  // Ended at 00:00:03 the next day: the record still carries its first-seen time.
  log_connection_event(log, c, LogEventKind::End, 5000);
  EXPECT_EQ(log.file_path(), dir_ / "logs" / "connections-20261214.jsonl");
  std::string day1 = read(dir_ / "logs" / "connections-20261214.jsonl");
  // Both lines go to the first day's file, because the End record keeps its first-seen timestamp.
  EXPECT_EQ(day1, event_json_line({LogEventKind::New, 0, c}) + "\n" + event_json_line({LogEventKind::End, 5000, c}) + "\n");
  EXPECT_NE(day1.find(R"("duration_ms":5000,"timestamp":"2026-12-14T23:59:58Z")"), std::string::npos);

  Connection next = c;
  next.timestamp = at(2026, 12, 15, 0, 0, 3);
  // A record of the next day switches file_path and starts that day's file.
  log_connection_event(log, next, LogEventKind::New, 0);
  EXPECT_EQ(log.file_path(), dir_ / "logs" / "connections-20261215.jsonl");
  EXPECT_EQ(read(log.file_path()), event_json_line({LogEventKind::New, 0, next}) + "\n");
  // An older record goes back to its own day's file.
  log_connection_event(log, c, LogEventKind::Block, 0);
  EXPECT_EQ(log.file_path(), dir_ / "logs" / "connections-20261214.jsonl");
  // The older day's file gains exactly the block line and one newline; nothing else was added to
  // it.
  EXPECT_EQ(read(dir_ / "logs" / "connections-20261214.jsonl").size(),
            day1.size() + event_json_line({LogEventKind::Block, 0, c}).size() + 1);
}

TEST_F(DataDir, ABatchWritesItsLinesWhenItClosesEachToItsDaysFile) {
  EventLog log(dir_, at(2026, 12, 14, 12, 0, 0), true);
  Connection late = sample();
  late.timestamp = at(2026, 12, 14, 23, 59, 59);
  Connection next = sample();
  next.timestamp = at(2026, 12, 15, 0, 0, 1);
  const fs::path day1 = dir_ / "logs" / "connections-20261214.jsonl";
  const fs::path day2 = dir_ / "logs" / "connections-20261215.jsonl";
  {
    // While the batch lives, lines are held and nothing reaches the files, but the ring already
    // has each event.
    EventLogBatch batch(log);
    log_connection_event(log, late, LogEventKind::New, 0);
    log_connection_event(log, late, LogEventKind::End, 2000);
    EXPECT_FALSE(fs::exists(day1));
    EXPECT_EQ(recent_events(log, 500).size(), 2u);
    // A line of another day sends the lines held so far to theirs.
    log_connection_event(log, next, LogEventKind::New, 0);
    EXPECT_EQ(read(day1), event_json_line({LogEventKind::New, 0, late}) + "\n" +
                              event_json_line({LogEventKind::End, 2000, late}) + "\n");
    log_connection_event(log, next, LogEventKind::Block, 7);
    // The second day's lines are still held.
    EXPECT_FALSE(fs::exists(day2));
  }
  // Closing the batch at the end of the scope writes the lines it held.
  EXPECT_EQ(read(day2), event_json_line({LogEventKind::New, 0, next}) + "\n" +
                            event_json_line({LogEventKind::Block, 7, next}) + "\n");
  // Outside a batch each line is written at once.
  log_connection_event(log, next, LogEventKind::End, 1);
  // Three lines plus three newlines, so the End line was appended at once.
  EXPECT_EQ(read(day2).size(), event_json_line({LogEventKind::New, 0, next}).size() +
                                   event_json_line({LogEventKind::Block, 7, next}).size() +
                                   event_json_line({LogEventKind::End, 1, next}).size() + 3);
}

TEST_F(DataDir, FileLoggingOffWritesNothingButFollowsTheDay) {
  EventLog log(dir_, at(2026, 12, 14, 12, 0, 0), false);
  // The logs folder is made even with file logging off.
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
  Connection c = sample();
  c.timestamp = at(2027, 1, 2, 3, 4, 5);
  log_connection_event(log, c, LogEventKind::New, 0);
  // file_path follows the record's day although nothing is written.
  EXPECT_EQ(log.file_path(), dir_ / "logs" / "connections-20270102.jsonl");
  EXPECT_TRUE(fs::is_empty(dir_ / "logs"));
  EXPECT_EQ(recent_events(log, 500).size(), 1u);
}

TEST_F(DataDir, FileLoggingIsTheSettingAtStart) {
  Config config;
  config.log_enabled = true;
  SettingsStore settings(config, Blocklist{}, dir_ / "config.json", dir_ / "blocklist.json");
  auto log = open_event_log(settings, dir_, at(2026, 12, 14, 12, 0, 0));
  // open_event_log reads log_enabled once, so this change does not stop the log just opened.
  update_config(settings, [](Config& c) { c.log_enabled = false; });  // takes effect at the next start
  log_connection_event(*log, sample(), LogEventKind::New, 0);
  EXPECT_EQ(read(dir_ / "logs" / "connections-20261214.jsonl"), event_json_line({LogEventKind::New, 0, sample()}) + "\n");

  config.log_enabled = false;
  SettingsStore off(config, Blocklist{}, dir_ / "config.json", dir_ / "blocklist.json");
  // A different data folder, so the first log's file does not show up in this check.
  auto quiet = open_event_log(off, dir_ / "other", at(2026, 12, 14, 12, 0, 0));
  log_connection_event(*quiet, sample(), LogEventKind::New, 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "other" / "logs"));
}

TEST_F(DataDir, UnwritableLogsFolderLosesTheLineNotTheEvent) {
  // A plain file named "logs" stands where the folder should be, so the log cannot write its
  // lines.
  std::ofstream(dir_ / "logs") << "a file where the folder should be";
  EventLog log(dir_, at(2026, 12, 14, 12, 0, 0), true);
  log_connection_event(log, sample(), LogEventKind::New, 0);
  EXPECT_EQ(recent_events(log, 500).size(), 1u);
}

TEST_F(DataDir, CsvExportWritesEveryEventOldestFirst) {
  EventLog log(dir_, at(2026, 12, 14, 12, 0, 0), false);
  Connection c = sample();
  // In the CSV, timestamps keep milliseconds by cutting, not rounding: 123'987'654 nanoseconds
  // gives ".123", not ".124".
  c.timestamp = at(2026, 12, 14, 9, 30, 5, 123'987'654);
  log_connection_event(log, c, LogEventKind::New, 0);
  Connection odd = c;
  odd.timestamp = at(2026, 12, 14, 9, 30, 6);
  odd.pid = 0;
  odd.process_name = "a,b \"quoted\"";
  odd.exe_path = "=HYPERLINK(\"http://x\")";
  odd.proto = Proto::Udp;
  odd.local_addr = SocketAddr{*parse_ip("2001:db8::1"), 5353};
  odd.remote_addr = *parse_ip("2001:db8::2");
  odd.country.reset();
  odd.state.reset();
  odd.asn.reset();
  odd.org.reset();
  log_connection_event(log, odd, LogEventKind::End, 1234);
  Connection blocked = c;
  blocked.org = "-2+3,@x";
  blocked.process_name = "@SUM(1)";
  blocked.exe_path = "+cmd\r";
  // Logged last but stamped a second before odd. The export keeps the order of logging, not of
  // timestamps.
  log_connection_event(log, blocked, LogEventKind::Block, 0);

  // The file name comes from the export time to the second, so the 999 milliseconds are dropped.
  auto path = export_events_csv(log, dir_, at(2026, 12, 14, 18, 7, 9, 999'000'000));
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, dir_ / "logs" / "export-20261214-180709.csv");
  // new and end rows leave filter_id empty, while block rows write it even when it is 0. Quotes
  // are doubled inside quoted fields. Fields beginning with =, +, - or @ get a leading apostrophe
  // and are quoted when they hold a comma, a quote or a carriage return. Missing values give empty
  // columns.
  EXPECT_EQ(read(*path),
            "timestamp,kind,duration_ms,filter_id,pid,process,exe,proto,local,remote_ip,remote_port,country,asn,org,tcp_state\n"
            "2026-12-14T09:30:05.123Z,new,,,4242,firefox.exe,C:\\Program Files\\Mozilla Firefox\\firefox.exe,TCP,"
            "192.168.1.20:51034,93.184.216.34,443,US,15133,EDGECAST,5\n"
            "2026-12-14T09:30:06.000Z,end,1234,,0,\"a,b \"\"quoted\"\"\",\"'=HYPERLINK(\"\"http://x\"\")\",UDP,"
            "[2001:db8::1]:5353,2001:db8::2,443,,,,\n"
            "2026-12-14T09:30:05.123Z,block,,0,4242,'@SUM(1),\"'+cmd\r\",TCP,192.168.1.20:51034,93.184.216.34,443,US,"
            "15133,\"'-2+3,@x\",5\n");

  // Again within the same second: the same name, the file replaced.
  log_connection_event(log, c, LogEventKind::New, 0);
  auto again = export_events_csv(log, dir_, at(2026, 12, 14, 18, 7, 9));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *path);
  std::string text = read(*path);
  // The header plus the four events in the ring. An appended file would hold nine lines, so the
  // file was replaced.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

// ---- A flood of blocks ----

class BlockFloodLog : public DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    // The log is made only after DataDir::SetUp has made the folder, which is why log_ is an
    // optional.
    log_.emplace(dir_, start, true);
  }
  // Blocks of firefox towards `remote` by filter 77 in the second `second` after the start.
  void blocks(int count, int second, std::string_view remote = "93.184.216.34") {
    Connection c = sample();
    c.remote_addr = *parse_ip(remote);
    for (int i = 0; i < count; ++i) {
      // Nanoseconds i give each block in the same second its own timestamp; the last of 1000 has
      // 999.
      c.timestamp = UtcTime{start.secs + second, static_cast<std::uint32_t>(i)};
      log_connection_event(log(), c, LogEventKind::Block, 77);
    }
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream text(read(log().file_path()));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }
  static std::string count_of(const std::string& line) {
    const std::size_t at = line.find(R"(,"count":)");
    // 9 is the length of `,"count":`, and the extra 1 in the length drops the closing brace. For a
    // line ending `,"count":990}`, this returns "990". A line without a count gives "".
    return at == std::string::npos ? "" : line.substr(at + 9, line.size() - at - 10);
  }

  UtcTime start = at(2026, 12, 14, 9, 30, 0);
  std::optional<EventLog> log_;  // made once the folder is
  EventLog& log() { return *log_; }
};

TEST_F(BlockFloodLog, PastTheRateASecondOfOneTargetBecomesOneSummary) {
  blocks(1000, 0);
  // Of 1000 blocks in one second, FLOOD_LINES_PER_TARGET are written singly and the rest are held
  // back. The count of 990 below means ten singles.
  EXPECT_EQ(lines().size(), FLOOD_LINES_PER_TARGET);
  // The summary comes once its second is over, also without a further block.
  end_flood_second(log(), UtcTime{start.secs, 900'000'000});
  EXPECT_EQ(lines().size(), FLOOD_LINES_PER_TARGET);
  end_flood_second(log(), UtcTime{start.secs + 1, 0});
  std::vector<std::string> written = lines();
  ASSERT_EQ(written.size(), FLOOD_LINES_PER_TARGET + 1);
  // The summary's timestamp is that of the last block in its second, the one with 999 nanoseconds.
  EXPECT_EQ(count_of(written.back()), "990");
  // It is the last block of the second, a whole block line with the count after every usual key.
  EXPECT_TRUE(written.back().starts_with(R"({"kind":"block","filter_id":77,"timestamp":"2026-12-14T09:30:00.000000999Z")"))
      << written.back();
  EXPECT_TRUE(written.back().ends_with(R"("org":"EDGECAST","count":990})")) << written.back();

  // The flood goes on: each further second is one line, whatever its count, until a second
  // stays within the rate.
  blocks(500, 1);
  blocks(500, 2);
  blocks(3, 3);
  // Ends second 3, so its summary of 3 is written even though 3 blocks alone are few.
  end_flood_second(log(), UtcTime{start.secs + 4, 0});
  written = lines();
  ASSERT_EQ(written.size(), FLOOD_LINES_PER_TARGET + 4);
  EXPECT_EQ(count_of(written[FLOOD_LINES_PER_TARGET + 1]), "500");
  EXPECT_EQ(count_of(written[FLOOD_LINES_PER_TARGET + 2]), "500");
  EXPECT_EQ(count_of(written[FLOOD_LINES_PER_TARGET + 3]), "3");

  // Then blocks are logged one by one again; another target never waited.
  blocks(2, 5);
  blocks(2, 5, "198.51.100.1");
  // FLOOD_LINES_PER_TARGET singles, four summaries and four new singles.
  EXPECT_EQ(lines().size(), FLOOD_LINES_PER_TARGET + 8);
  EXPECT_EQ(count_of(lines().back()), "");

  // The ring holds what the file holds; the log tab reads it, and the CSV export has one row
  // per record in its usual fifteen columns, a summary's kind telling how many blocks it holds.
  const std::vector<LogEvent> ring = recent_events(log(), SIZE_MAX);
  ASSERT_EQ(ring.size(), FLOOD_LINES_PER_TARGET + 8);
  // The ring is newest first: indices 0 to 3 are the second-5 singles, 4 is the ×3 summary, and 5
  // is the later ×500 summary.
  EXPECT_EQ(ring[5].count, 500u);
  auto csv = export_events_csv(log(), dir_, start);
  ASSERT_TRUE(csv.has_value());
  const std::string exported = read(*csv);
  // One more line than the ring has records, for the header.
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), FLOOD_LINES_PER_TARGET + 9);
  // The count is not an extra column; it goes into the kind.
  EXPECT_EQ(exported.find(",500\n"), std::string::npos);
  std::istringstream rows(exported);
  std::vector<std::string> kinds;
  for (std::string row; std::getline(rows, row);) {
    // 14 commas means 15 columns. None of these fields holds a comma that would need quoting.
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), 14) << row;
    const std::size_t kind_at = row.find(',') + 1;
    kinds.push_back(row.substr(kind_at, row.find(',', kind_at) - kind_at));
  }
  // The header row's kind is "kind", so the plain "block" rows are the initial singles plus the
  // four of second 5.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "block"), FLOOD_LINES_PER_TARGET + 4);
  for (const char* summary : {"block ×990", "block ×500", "block ×3"})
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), summary), summary == std::string_view("block ×500") ? 2 : 1)
        << summary;
}

TEST_F(BlockFloodLog, AFloodTowardsEverNewAddressesIsBoundedPerApplication) {
  // One block to each of 1000 different addresses per second. i / 256 and i % 256 form the last
  // two parts, so no target ever repeats and only the per-application limit applies.
  for (int i = 0; i < 1000; ++i) blocks(1, 0, fmt::format("10.0.{}.{}", i / 256, i % 256));
  for (int i = 0; i < 1000; ++i) blocks(1, 1, fmt::format("10.1.{}.{}", i / 256, i % 256));
  end_flood_second(log(), UtcTime{start.secs + 2, 0});
  const std::vector<std::string> written = lines();
  // The first second: its share one by one, the rest in one summary; the next second floods.
  ASSERT_EQ(written.size(), FLOOD_LINES_PER_APP + 2);
  // A summary of 900 out of 1000 means FLOOD_LINES_PER_APP blocks went out singly.
  EXPECT_EQ(count_of(written[FLOOD_LINES_PER_APP]), "900");
  EXPECT_EQ(count_of(written[FLOOD_LINES_PER_APP + 1]), "1000");
  // The summary carries the last block of second 1: i = 999 gives 3 and 231.
  EXPECT_NE(written.back().find(R"("remote_addr":"10.1.3.231")"), std::string::npos) << written.back();
}

TEST_F(BlockFloodLog, AtExitTheSecondInProgressIsSummedUp) {
  blocks(FLOOD_LINES_PER_TARGET + 5, 0);
  // Writes the summary of the second still in progress without waiting for it to end.
  write_held_back_blocks(log());
  ASSERT_EQ(lines().size(), FLOOD_LINES_PER_TARGET + 1);
  EXPECT_EQ(count_of(lines().back()), "5");
}

TEST_F(DataDir, CsvExportReportsAFolderItCannotMake) {
  // A plain file named "blocker" is where the export folder would go, so the logs folder cannot be
  // made under it.
  std::ofstream(dir_ / "blocker") << "x";
  EventLog log(dir_, at(2026, 12, 14, 12, 0, 0), false);
  auto result = export_events_csv(log, dir_ / "blocker", at(2026, 12, 14, 12, 0, 0));
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
}

TEST(SpreadsheetText, QuotesOnlyFormulaStarts) {
  EXPECT_EQ(spreadsheet_text("=1+1"), "'=1+1");
  EXPECT_EQ(spreadsheet_text("+1"), "'+1");
  EXPECT_EQ(spreadsheet_text("-1"), "'-1");
  EXPECT_EQ(spreadsheet_text("@A1"), "'@A1");
  EXPECT_EQ(spreadsheet_text("a=b"), "a=b");
  // Only the first character matters: an = inside the text leaves it as it is, and empty text
  // stays empty.
  EXPECT_EQ(spreadsheet_text(""), "");
}

}  // namespace
}  // namespace hm
