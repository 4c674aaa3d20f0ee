/*
 * Strips characters with the Unicode White_Space property from both ends of UTF-8 text, one
 * decoded character at a time. decode_first checks a single sequence strictly. decode_last finds
 * where the final sequence starts and reuses decode_first on it. Each trimming loop stops at the
 * first character that is not white space or does not decode. The result is a view into the
 * caller's text.
 */
#include "core/white_space.hpp"

#include <optional>

namespace hm {

namespace {

// A code point and the number of bytes it took.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at the start of `text`; overlong forms, surrogates
// and values above U+10FFFF are not well-formed.
std::optional<Decoded> decode_first(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) return Decoded{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    // A continuation byte or a byte from 0xF8 up cannot start a sequence.
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!is_continuation(byte)) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  // The least value rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

// Decodes the sequence that ends exactly at the end of `text`.
std::optional<Decoded> decode_last(std::string_view text) {
  std::size_t start = text.size();
  // Steps back over at most four bytes, stopping at the first byte that is not a continuation
  // byte. For U+3000 (E3 80 80) this stops on E3.
  for (std::size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(text[start]))) break;
  }
  auto decoded = decode_first(text.substr(start));
  // A sequence must end exactly at the end of the text: for "A" followed by 0x80, the walk stops
  // on "A", which decodes as 1 byte rather than 2, so trimming stops.
  if (!decoded || start + decoded->length != text.size()) return std::nullopt;
  return decoded;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (auto first = decode_first(text)) {
    if (!is_white_space(first->code_point)) break;
    text.remove_prefix(first->length);
  }
  while (auto last = decode_last(text)) {
    if (!is_white_space(last->code_point)) break;
    text.remove_suffix(last->length);
  }
  // The view points into the caller's buffer and is valid only as long as that buffer is.
  return text;
}

}  // namespace hm
