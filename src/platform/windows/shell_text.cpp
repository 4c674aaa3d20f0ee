#include "platform/windows/shell_text.hpp"

#include <algorithm>

#include "core/utf16.hpp"

namespace hm {

// wchar_t is one UTF-16 unit on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring to_wide(std::string_view utf8) {
  std::u16string units = utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string from_wide(std::wstring_view utf16) {
  return utf16_to_utf8(std::u16string(utf16.begin(), utf16.end()));
}

void copy_to_field(wchar_t* field, std::size_t field_units, std::string_view utf8) {
  std::fill_n(field, field_units, L'\0');
  if (field_units == 0) return;
  std::wstring text = to_wide(cut_to_utf16_units(utf8, field_units - 1));
  std::copy(text.begin(), text.end(), field);
}

}  // namespace hm
