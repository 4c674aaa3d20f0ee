#include "core/utc_time.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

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
      {"2026-02-30T12:30:05Z", "no possible date and time matching input"},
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

TEST(UtcFormat, FileNamePatterns) {
  UtcTime t{civil_to_unix(2026, 12, 14, 9, 5, 7), 0};
  EXPECT_EQ(format_utc(t, "connections-%Y%m%d.jsonl"), "connections-20261214.jsonl");
  EXPECT_EQ(format_utc(t, "%Y%m%d-%H%M%S"), "20261214-090507");
  EXPECT_EQ(format_utc({-1, 0}, "%Y-%m-%dT%H:%M:%SZ"), "1969-12-31T23:59:59Z");
}

TEST(UtcArithmetic, WholeSecondsRoundDown) {
  UtcTime a{100, 900'000'000}, b{102, 100'000'000};
  EXPECT_EQ(whole_seconds_between(a, b), 1);
  EXPECT_EQ(millis_between(a, b), 1200);
  EXPECT_EQ(add_millis(a, 1200), b);
}

}  // namespace
}  // namespace hm
