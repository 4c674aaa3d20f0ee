/*
 * Converts a Guid to and from its lower-case 8-4-4-4-12 text, each byte written or read as two
 * hexadecimal digits, high digit first.
 */
#include "platform/wfp_engine.hpp"

namespace hm {

namespace {

// A digit in either case gives 0 to 15; anything else gives -1, which makes `parse_guid` refuse
// the whole text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_string(const Guid& guid) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "{";
  for (std::size_t i = 0; i < guid.bytes.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10: 32 digits and 4 dashes, 38 characters with the
    // braces.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[guid.bytes[i] >> 4];
    text += digits[guid.bytes[i] & 0xF];
  }
  text += '}';
  return text;
}

std::optional<Guid> parse_guid(std::string_view text) {
  // Braces are stripped only as a pair on a 38-character text; a single brace leaves a length
  // other than 36, which is refused.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  Guid guid;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The dashes must sit at 8, 13, 18 and 23; every other position starts a digit pair, so
    // exactly 16 bytes are written and `text[i + 1]` stays in range.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hex_value(text[i]);
    int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    guid.bytes[n++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return guid;
}

}  // namespace hm
