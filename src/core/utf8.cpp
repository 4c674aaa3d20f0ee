#include "core/utf8.hpp"

namespace hm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // ASCII runs go in whole.
    std::size_t run = i;
    while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i == n) break;
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Sequence length and the allowed range of the second byte (which rules out overlong
    // forms, surrogates and code points above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t valid = 1;  // bytes of the sequence that are well-formed so far
    if (len != 0 && i + 1 < n) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (second >= lo && second <= hi) {
        valid = 2;
        while (valid < len && i + valid < n && is_continuation(static_cast<unsigned char>(bytes[i + valid])))
          ++valid;
      }
    }
    if (len != 0 && valid == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += valid;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

}  // namespace hm
