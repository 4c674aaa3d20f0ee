#pragma once
#include <string_view>

namespace hm {

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Removes the characters with the Unicode White_Space property at both ends of UTF-8 text;
// inner white space stays. Bytes that do not decode as UTF-8 count as other characters, so
// trimming stops at them.
std::string_view trim_white_space(std::string_view text);

}  // namespace hm
