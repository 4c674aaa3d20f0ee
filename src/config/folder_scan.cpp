/*
 * Walks one folder depth first with an explicit stack of pending folders, keeping program files
 * and skipping links and other files, then sorts the paths and drops repeats. The cap is tested
 * before each folder is listed and again before each file is added.
 */
#include "config/folder_scan.hpp"

#include <algorithm>

namespace hm {

namespace {

struct PendingFolder {
  std::string path;
  unsigned depth;
};

FolderScan finish(std::vector<std::string> exes, bool capped) {
  std::sort(exes.begin(), exes.end());
  exes.erase(std::unique(exes.begin(), exes.end()), exes.end());
  return FolderScan{std::move(exes), capped};
}

}  // namespace

FolderScan scan_folder_exes(const FileSystem& fs, std::string_view folder) {
  if (!fs.is_directory(folder)) return {};
  std::vector<PendingFolder> stack{{std::string(folder), 0}};
  std::vector<std::string> exes;
  bool capped = false;
  while (!stack.empty() && !capped) {
    PendingFolder current = std::move(stack.back());
    stack.pop_back();
    // Reaching the cap while a folder is still pending counts as capped. When nothing is pending,
    // the loop ends uncapped even with exactly FOLDER_SCAN_MAX_FILES found.
    if (exes.size() >= FOLDER_SCAN_MAX_FILES) {
      capped = true;
      break;
    }
    fs.list_directory(current.path, [&](const DirEntry& entry) {
      switch (entry.kind) {
        case DirEntryKind::Link:
        case DirEntryKind::OtherFile:
          return true;
        case DirEntryKind::Directory:
          // The walked folder is depth 0, so with a limit of 9 the deepest folder listed is at
          // depth 8.
          if (current.depth + 1 < FOLDER_SCAN_MAX_DEPTH)
            stack.push_back({fs.child_path(current.path, entry.name), current.depth + 1});
          return true;
        case DirEntryKind::ProgramFile:
          if (exes.size() >= FOLDER_SCAN_MAX_FILES) {
            capped = true;
            return false;
          }
          exes.push_back(fs.child_path(current.path, entry.name));
          return true;
      }
      return true;
    });
  }
  return finish(std::move(exes), capped);
}

}  // namespace hm
