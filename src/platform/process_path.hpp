#pragma once
#include <filesystem>
#include <optional>

namespace hm {

// The full path of the running executable as the operating system reports it; nothing when it
// cannot be had.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace hm
