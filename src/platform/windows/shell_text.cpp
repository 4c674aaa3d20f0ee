/*
 * Writes UTF-8 text into a shell record's fixed-size wide field, cut to fit and zero-padded.
 */
#include "platform/windows/shell_text.hpp"

#include <algorithm>

#include "core/utf16.hpp"

namespace hm {

void copy_to_field(wchar_t* field, std::size_t field_units, std::string_view utf8) {
  std::fill_n(field, field_units, L'\0');
  if (field_units == 0) return;
  // One unit is kept back so the zero already written stays as the terminator: a 64-unit field
  // holds at most 63 units of text.
  std::wstring text = to_wide(cut_to_utf16_units(utf8, field_units - 1));
  std::copy(text.begin(), text.end(), field);
}

}  // namespace hm
