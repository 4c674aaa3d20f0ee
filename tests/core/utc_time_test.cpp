/*
 * Checks the UTC time helpers. civil_to_unix builds second counts, and format_rfc3339 and
 * format_utc turn a {seconds, nanoseconds} UtcTime into text. parse_rfc3339 reads RFC 3339 text
 * into UTC or returns an error message, and the millisecond helpers measure and add time. Parsing
 * is pinned by exact error strings, by the four-digit year range after offsets, and by round trips
 * through formatting.
 */
#include "core/utc_time.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

// Fractions are written in groups of three digits, only as many as the nonzero part needs.
// 120,000,000 ns gives .120, 5,000 ns gives .000005, and 123,400 ns needs all nine.
TEST(Rfc3339, WritesFewestFractionDigits) {
  const std::int64_t t = civil_to_unix(2026, 3, 1, 12, 30, 5);
  EXPECT_EQ(format_rfc3339({t, 0}), "2026-03-01T12:30:05Z");
  EXPECT_EQ(format_rfc3339({t, 120'000'000}), "2026-03-01T12:30:05.120Z");
  EXPECT_EQ(format_rfc3339({t, 123'400}), "2026-03-01T12:30:05.000123400Z");
  EXPECT_EQ(format_rfc3339({t, 5'000}), "2026-03-01T12:30:05.000005Z");
  EXPECT_EQ(format_rfc3339({0, 0}), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339, ReadsOffsetsIntoUtc) {
  auto t = parse_rfc3339("2026-03-01T14:30:05+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_rfc3339(*t), "2026-03-01T12:30:05Z");
  auto frac = parse_rfc3339("2026-03-01t12:30:05.1234567891-00:30");
  ASSERT_TRUE(frac);
  EXPECT_EQ(format_rfc3339(*frac), "2026-03-01T13:00:05.123456789Z");
}

// Month lengths and leap years are checked, and 1900 is not a leap year. A dot with no digits
// after it counts as an invalid character, not as an early end.
TEST(Rfc3339, RejectsWithItsMessages) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "premature end of input"},
      {"2026-03-01", "premature end of input"},
      {"2026-03-01T12:30:05", "premature end of input"},
      {"2026/03/01T12:30:05Z", "input contains invalid characters"},
      {"2026-13-01T12:30:05Z", "input is out of range"},
      // A day that its month does not have is out of range like a day 32 (one rule for every
      // impossible date).
      {"2026-02-30T12:30:05Z", "input is out of range"},
      {"2026-02-29T12:30:05Z", "input is out of range"},
      {"2026-04-31T12:30:05Z", "input is out of range"},
      {"2026-03-32T12:30:05Z", "input is out of range"},
      {"2026-03-00T12:30:05Z", "input is out of range"},
      {"1900-02-29T00:00:00Z", "input is out of range"},
      {"2026-03-01T12:30:05Zx", "trailing input"},
      {"2026-03-01T24:00:00Z", "input is out of range"},
      {"2026-03-01T12:30:05+24:00", "input is out of range"},
      {"2026-03-01T12:30:05.Z", "input contains invalid characters"},
      {"x", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Stored timestamps have four-digit years: a time that an offset (or a leap second) moves out
// of the years 0000 to 9999 is refused, since it could not be written back as it is read.
TEST(Rfc3339, KeepsToTheYearsThatCanBeWritten) {
  // Each text is well formed, but its UTC value falls outside 0000 to 9999. For example, 23:30 at
  // -01:00 on the last day of 9999 is 00:30 in year 10000.
  const char* const outside[] = {
      "9999-12-31T23:30:00-01:00",
      "9999-12-31T23:59:59.5-00:01",
      "9999-12-31T23:59:60Z",
      "0000-01-01T00:00:00+00:01",
      "0000-01-01T00:59:59.999999999+01:00",
  };
  for (const char* text : outside) {
    auto r = parse_rfc3339(text);
    EXPECT_FALSE(r) << text << " read as " << (r ? format_rfc3339(*r) : "");
    if (!r) {
      EXPECT_EQ(r.error(), "input is out of range") << text;
    }
  }
  // The edge cases stay in range. A leap second reads as the next minute's first second, so
  // 2016-12-31T23:59:60Z becomes 2017-01-01T00:00:00Z.
  struct Case {
    const char* text;
    const char* written;
  } inside[] = {
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T22:59:59.999999999-01:00", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00-23:59", "0000-01-01T23:59:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
  };
  for (const auto& c : inside) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(format_rfc3339(*r), c.written) << c.text;
    // Parsing the written text again must give an equal UtcTime, so an accepted value loses
    // nothing when written.
    auto again = parse_rfc3339(format_rfc3339(*r));
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(*again, *r) << c.text;
  }
}

// Each field is zero-padded to its width. -1 seconds falls on the last second of 1969, so a
// negative time is split by flooring.
TEST(UtcFormat, FileNamePatterns) {
  UtcTime t{civil_to_unix(2026, 12, 14, 9, 5, 7), 0};
  EXPECT_EQ(format_utc(t, "connections-%Y%m%d.jsonl"), "connections-20261214.jsonl");
  EXPECT_EQ(format_utc(t, "%Y%m%d-%H%M%S"), "20261214-090507");
  EXPECT_EQ(format_utc({-1, 0}, "%Y-%m-%dT%H:%M:%SZ"), "1969-12-31T23:59:59Z");
}

// From 100.9 s to 102.1 s is 1.2 s. Whole seconds give 1 and milliseconds give 1200, and adding
// 1200 ms carries the nanoseconds into the next second.
TEST(UtcArithmetic, WholeSecondsRoundDown) {
  UtcTime a{100, 900'000'000}, b{102, 100'000'000};
  EXPECT_EQ(whole_seconds_between(a, b), 1);
  EXPECT_EQ(millis_between(a, b), 1200);
  EXPECT_EQ(add_millis(a, 1200), b);
}

// Whole milliseconds, rounded toward negative infinity like the whole seconds, also when the
// nanoseconds borrow from the seconds.
TEST(UtcArithmetic, MillisecondsRoundDownAfterABorrow) {
  // 0.9995 s to 2 s is 1.0005 s, which floors to 1000. The reverse, -1.0005 s, floors to -1001,
  // not -1000.
  EXPECT_EQ(millis_between({0, 999'500'000}, {2, 0}), 1000);
  EXPECT_EQ(millis_between({0, 999'999'999}, {1, 0}), 0);
  EXPECT_EQ(millis_between({0, 1}, {1, 0}), 999);
  EXPECT_EQ(millis_between({5, 0}, {5, 999'999}), 0);
  EXPECT_EQ(millis_between({5, 0}, {5, 1'000'000}), 1);
  EXPECT_EQ(millis_between({2, 0}, {0, 999'500'000}), -1001);
  EXPECT_EQ(millis_between({1, 0}, {0, 999'999'999}), -1);
  EXPECT_EQ(millis_between({7, 250'000'000}, {7, 250'000'000}), 0);
  // add_millis and millis_between must undo each other for zero, positive and negative amounts.
  // The start has nonzero nanoseconds, so borrows and carries happen.
  for (std::int64_t ms : {0LL, 1LL, 999LL, 1000LL, 1001LL, 86'400'000LL, -1LL, -1000LL, -1001LL}) {
    UtcTime a{1'000, 123'456'789};
    EXPECT_EQ(millis_between(a, add_millis(a, ms)), ms) << ms;
  }
}

}  // namespace
}  // namespace hm
