/*
 * Checks SipHash against fixed expected values. The 2-4 variant is tested on inputs of 0 to 8
 * counting bytes, and the 1-3 variant on empty input. A last test checks that input split across
 * update and update_u8 calls hashes the same as one update.
 */
#include "core/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hm {
namespace {

constexpr std::uint64_t K0 = 0x0706050403020100ull;  // key bytes 00..0f
constexpr std::uint64_t K1 = 0x0f0e0d0c0b0a0908ull;

std::string counting_bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash, ReferenceVectorsOfTheTwoFourVariant) {
  const std::uint64_t expected[] = {0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull,
                                    0x85676696d7fb7e2dull, 0xcf2794e0277187b7ull, 0x18765564cd99a68dull,
                                    0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull, 0x93f5f5799a932462ull};
  for (int n = 0; n < 9; ++n) {
    SipHash<2, 4> h(K0, K1);
    h.update(counting_bytes(n));
    EXPECT_EQ(h.finish(), expected[n]) << n;
  }
}

TEST(SipHash, OneThreeVariantOfTheEmptyInput) {
  SipHash13 h(K0, K1);
  EXPECT_EQ(h.finish(), 0xabac0158050fc4dcull);
}

// Pieces of 3 and 11 bytes, then single bytes, cross the 8-byte block boundary in mid-call. The
// comparison relies on default-constructed hashers sharing one key. Dropping the first byte must
// change the digest.
TEST(SipHash, FeedingInPiecesEqualsFeedingAtOnce) {
  const std::string text = counting_bytes(37);
  SipHash13 whole;
  whole.update(text);
  SipHash13 pieces;
  pieces.update(text.substr(0, 3));
  pieces.update(text.substr(3, 11));
  for (char c : text.substr(14)) pieces.update_u8(static_cast<std::uint8_t>(c));
  EXPECT_EQ(whole.finish(), pieces.finish());
  SipHash13 other;
  other.update(text.substr(1));
  EXPECT_NE(whole.finish(), other.finish());
}

}  // namespace
}  // namespace hm
