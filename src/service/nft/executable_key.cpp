// The device and inode under which the kernel knows a program's image (see app_marker.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "service/nft/app_marker.hpp"

namespace hm {
namespace {

// Mount ids to the devices of their superblocks, read again from /proc/self/mountinfo when an
// id is not known yet (a mount made since).
// Each line: mount id, parent id, major:minor, ...
std::map<std::uint64_t, std::uint64_t> read_mountinfo(const std::string& file) {
  std::map<std::uint64_t, std::uint64_t> devices;
  std::ifstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::uint64_t id = 0, parent = 0;
    unsigned major = 0, minor = 0;
    char colon = 0;
    if (fields >> id >> parent >> major >> colon >> minor && colon == ':')
      devices[id] = static_cast<std::uint64_t>(::makedev(major, minor));
  }
  return devices;
}

class MountDevices {
 public:
  std::optional<std::uint64_t> device_of(std::uint64_t mount_id) {
    std::lock_guard lock(mutex_);
    if (auto found = devices_.find(mount_id); found != devices_.end()) return found->second;
    devices_ = read_mountinfo("/proc/self/mountinfo");
    if (auto found = devices_.find(mount_id); found != devices_.end()) return found->second;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> devices_;
};

}  // namespace

namespace {

std::optional<ExecutableKey> key_from_statx(int dir, const char* path, int flags, pid_t owner) {
  static MountDevices mounts;
  struct statx info {};
  if (::statx(dir, path, flags, STATX_INO | STATX_MNT_ID, &info) != 0) return std::nullopt;
  ExecutableKey key{static_cast<std::uint64_t>(::makedev(info.stx_dev_major, info.stx_dev_minor)), info.stx_ino};
  if (!(info.stx_mask & STATX_MNT_ID)) return key;
  if (auto device = mounts.device_of(info.stx_mnt_id)) {
    key.device = *device;
  } else if (owner > 0) {
    // Mount ids are unique across namespaces: the owner's list names the same mount.
    const auto theirs = read_mountinfo("/proc/" + std::to_string(owner) + "/mountinfo");
    if (auto found = theirs.find(info.stx_mnt_id); found != theirs.end()) key.device = found->second;
  }
  return key;
}

}  // namespace

std::optional<ExecutableKey> executable_key_of(const std::filesystem::path& file) {
  return key_from_statx(AT_FDCWD, file.c_str(), 0, 0);
}

std::optional<ExecutableKey> executable_key_of_open_file(int fd, pid_t owner) {
  return key_from_statx(fd, "", AT_EMPTY_PATH, owner);
}

}  // namespace hm
