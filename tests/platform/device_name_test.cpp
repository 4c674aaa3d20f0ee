#include <gtest/gtest.h>

#include "platform/linux/glfw_display_list.hpp"

namespace hm {
namespace {

TEST(DeviceNameFromMonitorName, IsValidUtf8OfAtMost32Utf16Units) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const std::string a31(31, 'a');
  const Case cases[] = {
      {"HDMI-1", "HDMI-1"},
      {"", ""},
      {"DP\xff-2", "DP\xEF\xBF\xBD-2"},
      {std::string(40, 'x'), std::string(32, 'x')},
      // "é" is one unit, so 32 of them fit whole.
      {"\xC3\xA9" + std::string(33, 'e'), "\xC3\xA9" + std::string(31, 'e')},
      // A character outside the BMP takes two units; cut between them, its first half is not valid.
      {a31 + "\xF0\x9F\x98\x80", a31 + "\xEF\xBF\xBD"},
      {std::string(30, 'a') + "\xF0\x9F\x98\x80", std::string(30, 'a') + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_name_from_monitor_name(c.raw), c.expected) << c.raw;
}

}  // namespace
}  // namespace hm
