#pragma once
// UTF-8 text to the UTF-16 of the wide Windows calls and back (wchar_t is 16 bits on Windows);
// invalid sequences and unpaired surrogates become U+FFFD.
#include <string>
#include <string_view>

#include "core/utf16.hpp"

namespace hm {

inline std::wstring to_wide(std::string_view utf8) {
  std::u16string units = utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

inline std::string from_wide(std::wstring_view wide) {
  return utf16_to_utf8(std::u16string(wide.begin(), wide.end()));
}

}  // namespace hm
