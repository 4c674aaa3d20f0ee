#pragma once
#include <string>
#include <string_view>

namespace hm {

// Appends `bytes` as UTF-8, each maximal invalid subsequence replaced by U+FFFD (the
// replacement the Unicode standard recommends), so stored text never fails to read.
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace hm
