#pragma once
// Text for the fixed-size fields of the shell's records.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/windows/wide_text.hpp"

namespace hm {

// Fills a fixed text field of a system record: the longest start of `utf8` that leaves room for
// the terminating zero and does not end inside a character; the rest of the field is zeroed.
void copy_to_field(wchar_t* field, std::size_t field_units, std::string_view utf8);

template <std::size_t N>
void copy_to_field(wchar_t (&field)[N], std::string_view utf8) {
  copy_to_field(field, N, utf8);
}

}  // namespace hm
