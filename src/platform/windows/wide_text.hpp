#pragma once
// UTF-8 text to the system's wide strings and back (wchar_t is a UTF-16 unit on Windows).
#include <string>
#include <string_view>

#include "core/utf16.hpp"

namespace hm {

inline std::wstring to_wide(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

inline std::string from_wide(std::wstring_view text) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace hm
