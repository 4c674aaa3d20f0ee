#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(ReplaceInvalidUtf8, KeepsValidTextAndReplacesEachBadSequenceOnce) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"C\xC3\xB4te \xE2\x82\xAC \xF0\x9F\x8C\x8D", "C\xC3\xB4te \xE2\x82\xAC \xF0\x9F\x8C\x8D"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\x80\xBF", "\uFFFD\uFFFD"},                // lone continuation bytes
      {"\xE2\x82" "A", "\uFFFD" "A"},               // truncated sequence, one replacement
      {"end\xF0\x9F\x8C", "end\uFFFD"},             // cut at the end
      {"\xC0\xAF", "\uFFFD\uFFFD"},                 // overlong form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},       // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace hm
