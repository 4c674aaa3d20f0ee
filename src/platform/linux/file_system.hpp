#pragma once
#include "platform/file_system.hpp"

namespace hm {

// Directory listing on Linux. A program file is a regular file with an execute bit; symbolic
// links and folders on another device (mount points, the analogue of mounted folders and
// junctions) are reported as links so a walk never leaves the tree it was given.
class LinuxFileSystem final : public FileSystem {
 public:
  bool is_directory(std::string_view path) const override;
  bool list_directory(std::string_view folder,
                      const std::function<bool(const DirEntry&)>& visit) const override;
  bool is_missing(std::string_view path) const override;
  std::string child_path(std::string_view folder, std::string_view name) const override;
};

}  // namespace hm
