#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                       // lone continuation bytes
      {"\xC3", r},                               // truncated at the end
      {"\xE2\x82" "x", r + "x"},                 // truncated 3-byte sequence is one replacement
      {"\xF0\x9F\x98", r},                       // truncated 4-byte sequence
      {"\xC0\xAF", r + r},                       // overlong
      {"\xE0\x80\xAF", r + r + r},               // overlong 3-byte
      {"\xED\xA0\x80", r + r + r},               // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\xF5", r},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace hm
