#include "core/white_space.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCodePointAtTheEnds) {
  const char* blanks[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000",
                          "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* blank : blanks) {
    const std::string text = std::string(blank) + "a" + blank + "b" + blank;
    EXPECT_EQ(trim_white_space(text), std::string("a") + blank + "b") << text;
  }
}

TEST(TrimWhiteSpace, KeepsLookalikesAndUndecodableBytes) {
  // Zero-width space and byte-order mark are not White_Space.
  EXPECT_EQ(trim_white_space("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_white_space("\xA0x"), "\xA0x");            // continuation byte alone
  EXPECT_EQ(trim_white_space("x\xE3\x80"), "x\xE3\x80");    // truncated U+3000
  EXPECT_EQ(trim_white_space("x\xE3\xE3\x80\x80"), "x\xE3");  // a whole U+3000 after a stray lead byte
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace hm
