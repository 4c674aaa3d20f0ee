#pragma once
// UTF-8 and UTF-16 conversions; invalid sequences become U+FFFD (in UTF-8 as utf8_lossy does).
#include <cstddef>
#include <string>
#include <string_view>

namespace hm {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// The longest start of `text` that fits in `max_units` UTF-16 units, never ending inside a
// character: the fixed-size text fields of the system's records cut texts this way.
std::string cut_to_utf16_units(std::string_view text, std::size_t max_units);

}  // namespace hm
