/*
 * Resolves this program's own executable path from the /proc/self/exe link; an error or an empty
 * target gives none.
 */
#include "platform/process_path.hpp"

#include <system_error>

namespace hm {

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace hm
