#pragma once
// Small independent readers for the binary targets' reference answers: little-endian fields
// that fail once the bytes run out, and UTF-8 checked and decoded lossily (each maximal invalid
// subsequence becomes one U+FFFD), written apart from the program's own so a shared mistake shows.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hm::fuzz {

using U128 = unsigned __int128;

class LittleEndian {
 public:
  explicit LittleEndian(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::string_view> take(std::size_t n) {
    if (bytes_.size() - pos_ < n) return std::nullopt;
    std::string_view out(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return out;
  }
  template <class T>
  std::optional<T> number(std::size_t n) {
    auto raw = take(n);
    if (!raw) return std::nullopt;
    T value = 0;
    for (std::size_t i = n; i-- > 0;) value = static_cast<T>((value << 8) | static_cast<std::uint8_t>((*raw)[i]));
    return value;
  }
  std::optional<std::uint16_t> u16() { return number<std::uint16_t>(2); }
  std::optional<std::uint32_t> u32() { return number<std::uint32_t>(4); }
  std::optional<U128> u128() { return number<U128>(16); }
  std::optional<float> f32() {
    auto bits = u32();
    if (!bits) return std::nullopt;
    float value;
    std::memcpy(&value, &*bits, 4);
    return value;
  }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The length of the valid sequence that starts at s[i], or the length of its maximal invalid
// subsequence as a negative number.
inline long utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return -1;
  std::size_t k = 0;
  for (; k < need && i + 1 + k < s.size(); ++k) {
    const auto d = static_cast<std::uint8_t>(s[i + 1 + k]);
    if (d < (k == 0 ? lo : 0x80) || d > (k == 0 ? hi : 0xBF)) break;
  }
  return k == need ? static_cast<long>(need + 1) : -static_cast<long>(k + 1);
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const long n = utf8_sequence(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const long n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace hm::fuzz
