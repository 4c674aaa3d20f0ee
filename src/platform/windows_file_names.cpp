/*
 * Windows path-name rules as plain string work, with no file-system calls.
 */
#include "platform/windows_file_names.hpp"

#include "core/text.hpp"

namespace hm {

bool has_exe_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return ascii_iequals(name.substr(dot + 1), "exe");
}

std::string windows_child_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // An empty folder gives "\" followed by the name.
  if (!path.ends_with('\\') && !path.ends_with('/')) path.push_back('\\');
  path.append(name);
  return path;
}

}  // namespace hm
