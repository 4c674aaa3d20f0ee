/*
 * Implements SipHash with C compression and D finalisation rounds over four 64-bit state words.
 * update packs bytes little-endian into a pending word and mixes in each full word through
 * compress. finish works on a copy, so more bytes may still be fed afterwards.
 */
#include "core/siphash.hpp"

#include <bit>

namespace hm {

template <int C, int D>
SipHash<C, D>::SipHash(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

namespace {
inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}
}  // namespace

template <int C, int D>
void SipHash<C, D>::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < C; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

template <int C, int D>
void SipHash<C, D>::update(std::string_view bytes) {
  for (unsigned char c : bytes) {
    // The n-th byte of a word goes to bits 8n, so bytes 01 02 make tail 0x0201.
    tail_ |= static_cast<std::uint64_t>(c) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
}

template <int C, int D>
std::uint64_t SipHash<C, D>::finish() const {
  SipHash s = *this;
  // The last block holds the leftover bytes with the total length in its top byte. The shift keeps
  // only the low eight bits of the length.
  const std::uint64_t b = (s.length_ << 56) | s.tail_;
  s.compress(b);
  s.v2_ ^= 0xff;
  for (int i = 0; i < D; ++i) sip_round(s.v0_, s.v1_, s.v2_, s.v3_);
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

template class SipHash<1, 3>;
template class SipHash<2, 4>;

}  // namespace hm
