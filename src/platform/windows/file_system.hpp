#pragma once
#include "platform/file_system.hpp"

namespace hm {

// Folder listing on Windows. Every reparse point (symbolic link, junction, mounted folder) is a
// link, so a walk never leaves the tree it was given; a program file is a file whose name ends
// in ".exe" in any letter case. Paths and names are UTF-8.
class WindowsFileSystem final : public FileSystem {
 public:
  bool is_directory(std::string_view path) const override;
  bool list_directory(std::string_view folder,
                      const std::function<bool(const DirEntry&)>& visit) const override;
  bool is_missing(std::string_view path) const override;
  std::string child_path(std::string_view folder, std::string_view name) const override;
};

}  // namespace hm
