#pragma once
// Short texts the panels show for durations and paths.
#include <cstdint>
#include <string>
#include <string_view>

namespace hm {

// "999ms", "1.0s", "1m01s", "25h01m".
std::string format_duration(std::uint64_t ms);

// The file name of a path (its last component after "\" or "/"), made valid UTF-8; the whole
// path when it has no file name.
std::string path_display_text(std::string_view path);

}  // namespace hm
