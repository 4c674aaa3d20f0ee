#include "core/utf16.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(Utf16, CutKeepsWholeCharactersWithinTheUnitLimit) {
  const std::string e_acute = "\xC3\xA9";           // one unit, two bytes
  const std::string smile = "\xF0\x9F\x98\x80";     // two units, four bytes
  struct Case {
    std::string text;
    std::size_t max_units;
    std::string expected;
  };
  const Case cases[] = {
      {"short", 63, "short"},
      {"abcdef", 3, "abc"},
      {e_acute + e_acute + e_acute, 2, e_acute + e_acute},
      {"ab" + smile, 4, "ab" + smile},
      {"ab" + smile, 3, "ab"},  // the pair would be split
      {"abc", 0, ""},
      {"a\xFF" "b", 2, "a\xEF\xBF\xBD"},  // an invalid byte counts as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(cut_to_utf16_units(c.text, c.max_units), c.expected) << c.text;
}

}  // namespace
}  // namespace hm
