#pragma once
// The walk of one folder rule's folder: every program file below it, bounded in count and depth.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.hpp"

namespace hm {

inline constexpr std::size_t FOLDER_SCAN_MAX_FILES = 2000;
// A sub-folder is entered only when its depth (the walked folder is 0) is below this.
inline constexpr unsigned FOLDER_SCAN_MAX_DEPTH = 9;

struct FolderScan {
  std::vector<std::string> exes;  // sorted by bytes, no repeats
  bool capped = false;            // stopped at FOLDER_SCAN_MAX_FILES with work left
};

// Walks the folder depth first, never entering links, junctions or mounted folders found in it.
// A folder that does not exist or cannot be listed contributes nothing; nothing fails.
FolderScan scan_folder_exes(const FileSystem& fs, std::string_view folder);

}  // namespace hm
