/*
 * Answers path questions for the FileSystem interface with stat calls, and lists a folder through
 * a visitor callback that classifies each entry without following links. list_directory stats the
 * folder once so each entry's device can be compared with it. Empty paths and paths holding a NUL
 * are refused before any system call.
 */
#include "platform/linux/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <memory>

namespace hm {

namespace {

// A path holding a NUL byte cannot be passed to the system without silently naming a
// different, shorter path, so it names nothing.
bool usable_path(std::string_view path) { return !path.empty() && path.find('\0') == std::string_view::npos; }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Looks at the entry itself relative to the open folder, never through a link; an entry that
// vanished or cannot be examined counts as OtherFile.
DirEntryKind classify(int dir_fd, const struct stat& folder_stat, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DirEntryKind::OtherFile;
  if (S_ISLNK(st.st_mode)) return DirEntryKind::Link;
  // A folder on a different device from the listed one is a mount point, so it is reported as
  // Link.
  if (S_ISDIR(st.st_mode)) return st.st_dev == folder_stat.st_dev ? DirEntryKind::Directory : DirEntryKind::Link;
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return DirEntryKind::ProgramFile;
  return DirEntryKind::OtherFile;
}

}  // namespace

bool LinuxFileSystem::is_directory(std::string_view path) const {
  if (!usable_path(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LinuxFileSystem::list_directory(std::string_view folder,
                                     const std::function<bool(const DirEntry&)>& visit) const {
  if (!usable_path(folder)) return false;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(std::string(folder).c_str()));
  if (!dir) return false;
  const int dir_fd = ::dirfd(dir.get());
  struct stat folder_stat {};
  if (::fstat(dir_fd, &folder_stat) != 0) return false;
  while (true) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;  // the end, or a read error: what was listed stays
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const DirEntryKind kind =
        entry->d_type == DT_LNK ? DirEntryKind::Link : classify(dir_fd, folder_stat, entry->d_name);
    // A visitor that returns false ends the listing early, and that still counts as success.
    if (!visit(DirEntry{name, kind})) break;
  }
  return true;
}

bool LinuxFileSystem::is_missing(std::string_view path) const {
  if (!usable_path(path)) return true;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) == 0) return false;
  // Only a missing path or a non-folder prefix counts as missing; EACCES and other errors leave
  // the path possibly present.
  return errno == ENOENT || errno == ENOTDIR;
}

std::string LinuxFileSystem::child_path(std::string_view folder, std::string_view name) const {
  std::string path(folder);
  // Example: folder "/a" and name "b" give "/a/b", while "/" and "b" give "/b" with no doubled
  // slash.
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace hm
