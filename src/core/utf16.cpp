/*
 * Converts text between UTF-8 and UTF-16 and cuts it to a budget of UTF-16 units. utf8_to_utf16
 * first runs the input through utf8_lossy, so its decoder only ever sees well-formed sequences.
 * utf16_to_utf8 pairs surrogates, turns lone ones into U+FFFD and encodes through append_utf8.
 * cut_to_utf16_units converts to UTF-16, cuts there, then converts back.
 */
#include "core/utf16.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace hm {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Takes a scalar value no higher than U+10FFFF; the only caller never passes a surrogate.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::u16string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    auto lead = static_cast<std::uint8_t>(valid[i]);
    // The lead byte alone gives the length, since a well-formed sequence never starts with a
    // continuation byte.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
    i += length;
    // U+1F600 leaves 0xF600 after the subtraction, which gives the pair 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = REPLACEMENT;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string cut_to_utf16_units(std::string_view text, std::size_t max_units) {
  std::u16string units = utf8_to_utf16(text);
  // Even an uncut text goes through the round trip, so invalid bytes still come out as U+FFFD.
  if (units.size() <= max_units) return utf16_to_utf8(units);
  units.resize(max_units);
  // "ab😀" cut to 3 units leaves a high surrogate alone at the end; dropping it gives "ab" instead
  // of a trailing U+FFFD.
  if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  return utf16_to_utf8(units);
}

}  // namespace hm
