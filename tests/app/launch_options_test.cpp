/*
 * Checks how command-line arguments turn into launch options, how a row count is read, the startup
 * log line, and the generated self-test rows.
 */
#include "app/launch_options.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/selftest_rows.hpp"
#include "app/startup_log.hpp"

namespace hm {
namespace {

// Takes a vector so that each table case can hold its arguments as one braced list.
LaunchOptions parse(std::vector<std::string_view> args) { return parse_launch_options(args); }

TEST(LaunchOptions, ArgumentTable) {
  struct Case {
    std::vector<std::string_view> args;
    bool minimized, hidden_test, remove_all;
    std::optional<std::uint64_t> selftest;
  };
  // Options match exactly: any case change, a single dash or a value makes them unknown.
  // --hidden-test also sets minimized. For the self-test count, a later valid value replaces an
  // earlier one, but an invalid one leaves it as it was.
  const Case cases[] = {
      {{}, false, false, false, {}},
      {{"--minimized"}, true, false, false, {}},
      {{"/minimized"}, true, false, false, {}},
      {{"--hidden-test"}, true, true, false, {}},
      {{"/hidden-test"}, true, true, false, {}},
      {{"--remove-all-rules", "--hidden-test"}, true, true, true, {}},
      // The argument after the option is the count, even when it looks like an option.
      {{"--selftest-connections", "--minimized"}, false, false, false, {}},
      {{"--selftest-connections", "25"}, false, false, false, 25},
      {{"--selftest-connections"}, false, false, false, {}},
      {{"--selftest-connections=+25"}, false, false, false, 25},
      {{"--selftest-connections=-5"}, false, false, false, {}},
      {{"--selftest-connections="}, false, false, false, {}},
      {{"--selftest-connections=2x"}, false, false, false, {}},
      {{"--selftest-connections=3", "--selftest-connections=x"}, false, false, false, 3},
      {{"--selftest-connections=3", "--selftest-connections", "7"}, false, false, false, 7},
      {{"--selftest-connections=0"}, false, false, false, 0},
      {{"--MINIMIZED", "-minimized", "--minimized=1", "minimized"}, false, false, false, {}},
      // The cgroup of per-application rules is the engine service's to choose, not the window's.
      {{"--cgroup=/sys/fs/cgroup/unified/test"}, false, false, false, {}},
      // Larger counts than the rows the program makes are taken as that many.
      {{"--selftest-connections=18446744073709551615"}, false, false, false, SELFTEST_ROW_CAP},
      {{"--selftest-connections=18446744073709551616"}, false, false, false, {}},
      {{"--selftest-connections", "\xff" "5"}, false, false, false, {}},
  };
  for (const Case& c : cases) {
    // Prints each case's arguments, so a failure shows which row of the table broke.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const LaunchOptions o = parse(c.args);
    EXPECT_EQ(o.minimized, c.minimized);
    EXPECT_EQ(o.hidden_test, c.hidden_test);
    EXPECT_EQ(o.remove_all, c.remove_all);
    EXPECT_EQ(o.selftest, c.selftest);
  }
}

TEST(LaunchOptions, RowCountForms) {
  // A leading plus and leading zeros are accepted; blanks, a minus sign (even "-0"), hex and
  // exponents are not.
  EXPECT_EQ(parse_row_count("+0"), 0u);
  EXPECT_EQ(parse_row_count("007"), 7u);
  for (std::string_view bad : {"", "+", "-", "++1", " 1", "1 ", "0x10", "1e3", "-0"})
    EXPECT_FALSE(parse_row_count(bad)) << bad;
}

// The sub-second part of the time is left out of the line, and a missing self-test count leaves
// nothing after "selftest=".
TEST(StartupLine, FieldsAndTheEmptyCount) {
  const UtcTime t{1'780'000'000, 5};
  EXPECT_EQ(startup_line(t, {true, 3, {}, false}),
            "2026-05-28T20:26:40Z harrowmark v1.0.0 start tray=true leftover_persistent=3 selftest= minimized=false");
  EXPECT_EQ(startup_line(t, {false, 0, 25, true}),
            "2026-05-28T20:26:40Z harrowmark v1.0.0 start tray=false leftover_persistent=0 selftest=25 minimized=true");
}

TEST(SelftestRows, AddressesNamesAndPorts) {
  const UtcTime now{1'780'000'000, 0};
  const auto rows = build_selftest_rows(70'000, now);
  // 70,000 rows are more than a 16-bit range, so the addresses reach a second octet carry, as
  // rows[65'537] shows.
  ASSERT_EQ(rows.size(), 70'000u);
  EXPECT_EQ(to_string(rows[0].remote_addr), "1.0.0.1");
  EXPECT_EQ(rows[0].process_name, "selftest-0000.exe");
  EXPECT_EQ(rows[0].pid, 1'000'000u);
  EXPECT_EQ(to_string(rows[0].local_addr), "0.0.0.0:49152");
  EXPECT_EQ(rows[0].remote_port, 443);
  EXPECT_EQ(rows[0].state, 5u);
  EXPECT_EQ(rows[0].timestamp, now);
  EXPECT_TRUE(rows[0].exe_path.empty());
  EXPECT_FALSE(rows[0].country || rows[0].asn || rows[0].org);
  EXPECT_EQ(rows[64].process_name, "selftest-0000.exe");
  EXPECT_EQ(to_string(rows[64].remote_addr), "1.0.0.64");
  EXPECT_EQ(to_string(rows[256].remote_addr), "1.0.1.1");
  EXPECT_EQ(to_string(rows[65'537].remote_addr), "1.1.0.1");
  // Local ports start at 49152, and 65536 - 49152 = 16384 of them fit, so row 16,384 wraps back to
  // the first port.
  EXPECT_EQ(to_string(rows[16'384].local_addr), "0.0.0.0:49152");
  // Zero rows give an empty list.
  EXPECT_TRUE(build_selftest_rows(0, now).empty());
}

}  // namespace
}  // namespace hm
