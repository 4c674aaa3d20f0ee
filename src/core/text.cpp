/*
 * ASCII-only text helpers for case mapping, case-blind comparison, white-space trimming, markup
 * escaping and strict whole-number parsing. The comparisons fold each byte with ascii_lower, so
 * bytes outside A to Z must match exactly.
 */
#include "core/text.hpp"

#include <charconv>

namespace hm {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  // Checking the size first keeps text.size() - suffix.size() from wrapping below zero. An empty
  // suffix always matches.
  return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view spaces = " \t\n\r\v\f";
  auto first = text.find_first_not_of(spaces);
  // Empty or all-white-space text gives an empty view; "  a b\n" gives "a b".
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(spaces);
  return text.substr(first, last - first + 1);
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_whole_number(std::string_view text, int base) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  // Empty text, a sign, a 0x prefix, a leading or trailing space and a value over 64 bits all
  // fail. For example, "12a" in base 10 stops at the a and is refused.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace hm
