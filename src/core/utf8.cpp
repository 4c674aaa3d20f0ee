#include "core/utf8.hpp"

namespace hm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes in the well-formed sequence that starts `s` (at least 1), and whether it is complete.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence next_sequence(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong forms
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong forms
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) return {i, false};
  }
  return {length, true};
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence seq = next_sequence(bytes);
    if (seq.valid) {
      out.append(bytes.substr(0, seq.length));
    } else {
      out.append(kReplacement);
    }
    bytes.remove_prefix(seq.length);
  }
  return out;
}

}  // namespace hm
