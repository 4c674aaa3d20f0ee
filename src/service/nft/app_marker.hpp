#pragma once
// Tags every socket of chosen executables with a packet mark, so that the packet filter can
// match per-application rules. An executable is known by the device and inode of its file, as
// the kernel sees the image of the running program.
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace hm {

struct ExecutableKey {
  std::uint64_t device = 0;  // in st_dev's encoding
  std::uint64_t inode = 0;
  auto operator<=>(const ExecutableKey&) const = default;
};

// The key of `file` as the marking programs see the running program's image: the device of the
// file system's superblock (the one its mount shows in /proc/self/mountinfo, found through
// statx's mount id; stat gives a btrfs subvolume's own device instead) and the inode. Links are
// followed. Nothing when the file cannot be looked at.
std::optional<ExecutableKey> executable_key_of(const std::filesystem::path& file);
// The same of a file open as `fd` (O_PATH is enough). A mount of another mount namespace, which
// this process's mountinfo does not list, is looked for in that of `owner`, the process that
// opened the file (0: none); not found there either, it gives the device stat gives.
std::optional<ExecutableKey> executable_key_of_open_file(int fd, pid_t owner = 0);

class AppMarker {
 public:
  // Why the marks cannot be kept after the process ends.
  struct KeepError {
    std::string text;
    bool no_file_system = false;  // no BPF file system at the pin folder: keeping is impossible here
  };

  // Loads the programs and attaches them to the cgroup-v2 folder `cgroup` (they cover its
  // descendants). Pins an earlier run left in `pin_folder` (a folder on bpffs) are taken over:
  // its map, so the marks it set stay in force, and its links, which get the new programs so
  // the hooks are never empty. What was not pinned is not pinned here: see `keep_after_exit`.
  static std::expected<std::unique_ptr<AppMarker>, std::string> attach(
      const std::filesystem::path& cgroup, const std::optional<std::filesystem::path>& pin_folder);

  virtual ~AppMarker() = default;  // detaches what is not pinned
  virtual std::expected<void, std::string> set_mark(ExecutableKey key, std::uint32_t mark) = 0;
  virtual std::expected<void, std::string> clear_mark(ExecutableKey key) = 0;
  // The marks the map holds now, those an earlier run left included.
  virtual std::expected<std::map<ExecutableKey, std::uint32_t>, std::string> marks() const = 0;
  // Pins the map and the links in the pin folder, so the programs and marks outlive the process
  // (`keep`), or removes those pins (the programs then detach when the marker goes). Asking for
  // the state the marker is in already does nothing. A failed keep removes the pins it made.
  virtual std::expected<void, KeepError> keep_after_exit(bool keep) = 0;
  virtual bool kept_after_exit() const = 0;
};

}  // namespace hm
