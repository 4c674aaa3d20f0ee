#pragma once
// SipHash-1-3, fed incrementally: a stable 64-bit fingerprint of derived data, so two runs of
// the same input agree and a change of any byte shows.
#include <cstdint>
#include <string_view>

namespace hm {

// `C` compression rounds per word and `D` finalisation rounds.
template <int C, int D>
class SipHash {
 public:
  SipHash(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void update(std::string_view bytes);
  void update_u8(std::uint8_t byte) { update(std::string_view(reinterpret_cast<const char*>(&byte), 1)); }
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // bytes not yet making a whole word, little-endian
  std::uint64_t length_ = 0;  // all bytes fed so far
};

extern template class SipHash<1, 3>;
extern template class SipHash<2, 4>;
using SipHash13 = SipHash<1, 3>;

}  // namespace hm
