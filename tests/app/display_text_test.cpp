/*
 * Checks the short texts shown for durations and paths: milliseconds become ms, tenths of seconds,
 * m:s or h:m, and a path becomes its last name.
 */
#include "app/display_text.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(DisplayText, Durations) {
  // 1049 and 1051 round to tenths; 59,999 stays in seconds as 60.0s; from 3,600,000 seconds are
  // dropped, and hours go past 24.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0ms"},        {999, "999ms"},        {1000, "1.0s"},         {1049, "1.0s"},
      {1051, "1.1s"},    {59'999, "60.0s"},     {60'000, "1m00s"},      {61'000, "1m01s"},
      {3'599'999, "59m59s"}, {3'600'000, "1h00m"}, {(25 * 3600 + 61) * 1000ull, "25h01m"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_duration(ms), text) << ms;
}

TEST(DisplayText, FileNamesOfPaths) {
  EXPECT_EQ(path_display_text("C:\\Program Files\\App\\app.exe"), "app.exe");
  EXPECT_EQ(path_display_text("/usr/bin/curl"), "curl");
  // A path with no name after its last separator is shown whole.
  EXPECT_EQ(path_display_text("C:\\"), "C:\\");
  EXPECT_EQ(path_display_text(""), "");
  // A byte that cannot be decoded is replaced in the shown text, not dropped.
  EXPECT_EQ(path_display_text("/opt/bad\xff.bin"), "bad\xEF\xBF\xBD.bin");
}

}  // namespace
}  // namespace hm
