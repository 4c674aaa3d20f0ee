#pragma once
#include <string>
#include <string_view>

namespace hm {

// `bytes` as valid UTF-8: every ill-formed sequence becomes one U+FFFD, where a sequence is the
// longest start of a well-formed character (so "\xE2\x82" then "A" gives U+FFFD then "A").
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace hm
