#pragma once
// UTF-8 and UTF-16 conversions; invalid sequences become U+FFFD (in UTF-8 as utf8_lossy does).
#include <string>
#include <string_view>

namespace hm {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace hm
