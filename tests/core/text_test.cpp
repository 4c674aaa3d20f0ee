#include "core/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace hm {
namespace {

// What the readers of /proc and of the kernel's lists take as a number: digits only, whole.
TEST(ParseWholeNumber, DigitsOnlyAndNothingBeyond64Bits) {
  struct Case {
    const char* text;
    int base;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"4026531840", 10, 4026531840u},
      {"18446744073709551615", 10, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 10, std::nullopt},
      {"0100007F", 16, 0x0100007Fu},
      {"ffff", 16, 0xffffu},
      {"", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"12a", 10, std::nullopt},
      {"0x10", 16, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_whole_number(c.text, c.base), c.value);
  }
}

}  // namespace
}  // namespace hm
