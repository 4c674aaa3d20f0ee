#pragma once
// Tags every socket of chosen executables with a packet mark, so that the packet filter can
// match per-application rules. An executable is known by the device and inode of its file, as
// the kernel sees the image of the running program.
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace hm {

struct ExecutableKey {
  std::uint64_t device = 0;  // st_dev as stat() gives it
  std::uint64_t inode = 0;
  auto operator<=>(const ExecutableKey&) const = default;
};

class AppMarker {
 public:
  // Loads the programs and attaches them to the cgroup-v2 folder `cgroup` (they cover its
  // descendants). With `pin_folder` (a folder on bpffs) the links and the map are pinned there
  // and outlive the process; pins an earlier run left there are taken over.
  static std::expected<std::unique_ptr<AppMarker>, std::string> attach(
      const std::filesystem::path& cgroup, const std::optional<std::filesystem::path>& pin_folder);
  // Removes the pins of `pin_folder`; the programs detach once nothing else holds them.
  static std::expected<void, std::string> remove_pins(const std::filesystem::path& pin_folder);

  virtual ~AppMarker() = default;  // detaches what is not pinned
  virtual std::expected<void, std::string> set_mark(ExecutableKey key, std::uint32_t mark) = 0;
  virtual std::expected<void, std::string> clear_mark(ExecutableKey key) = 0;
};

}  // namespace hm
