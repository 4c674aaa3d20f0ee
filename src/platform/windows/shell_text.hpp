#pragma once
// Text as the shell's wide-character calls take and give it.
#include <cstddef>
#include <string>
#include <string_view>

namespace hm {

std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view utf16);

// Fills a fixed text field of a system record: the longest start of `utf8` that leaves room for
// the terminating zero and does not end inside a character; the rest of the field is zeroed.
void copy_to_field(wchar_t* field, std::size_t field_units, std::string_view utf8);

template <std::size_t N>
void copy_to_field(wchar_t (&field)[N], std::string_view utf8) {
  copy_to_field(field, N, utf8);
}

}  // namespace hm
