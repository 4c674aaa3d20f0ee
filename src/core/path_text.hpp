#pragma once
// Paths as UTF-8 text and back. Where the system names files in bytes they pass unchanged;
// where it names them in UTF-16 they are converted, a unit that is no character becoming
// U+FFFD, so turning a path into text never fails.
#include <filesystem>
#include <string>
#include <string_view>

namespace hm {

std::string path_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace hm
