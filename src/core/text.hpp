#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hm {

// ASCII-only case folding: other bytes (UTF-8 included) are left as they are.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
bool ascii_iends_with(std::string_view text, std::string_view suffix);

// Removes leading and trailing ASCII white space (space, tab, line feed, carriage return,
// vertical tab, form feed).
std::string_view trim_ascii(std::string_view text);

// Text for the body of an XML element (or of a notification server's markup): "&", "<" and ">"
// written as the entities that show them as themselves.
std::string escape_markup(std::string_view text);

// The whole text as an unsigned number in `base` (digits only: no sign, space or prefix; hex
// digits in either case); none when it is anything else or does not fit 64 bits.
std::optional<std::uint64_t> parse_whole_number(std::string_view text, int base = 10);

}  // namespace hm
