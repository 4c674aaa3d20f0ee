#pragma once
// A fresh, uniquely named folder under the system's temporary folder, removed with everything
// in it when the object goes.
#ifdef __linux__
#include <sys/mount.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/fatal.hpp"

namespace hm::test {

// A mount point as /proc/self/mounts gives it, where a space, tab, newline or backslash is
// written as a backslash and three octal digits ("\040" for a space).
inline std::string decode_mount_point(const std::string& field) {
  std::string decoded;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                       std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      decoded += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      decoded += field[i];
    }
  }
  return decoded;
}

// Detaches what this process mounted at or below `folder` (a test that failed before its own
// unmount leaves its mounts), the deepest first, so that the folder can be removed. The mounts
// file names folders with their links resolved, so the folder is compared the same way.
inline void unmount_below(const std::filesystem::path& folder) {
#ifdef __linux__
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
  const std::string prefix = (ec ? folder : resolved).string();
  std::vector<std::string> points;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string device, field, rest; mounts >> device >> field && std::getline(mounts, rest);) {
    const std::string point = decode_mount_point(field);
    if (point == prefix || point.starts_with(prefix + "/")) points.push_back(point);
  }
  std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& point : points) ::umount2(point.c_str(), MNT_DETACH);
#else
  (void)folder;  // no mounts below a folder here
#endif
}

class TempDir {
 public:
  TempDir() {
    // Creating a folder fails when the name is taken, so a name that is made is this one's alone.
    std::random_device seed;
    std::mt19937_64 random(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate = base / ("hm-test-" + std::to_string(random() % 1'000'000'000'000));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = std::move(candidate);
        return;
      }
    }
    fatal("cannot create a temporary folder");
  }
  ~TempDir() {
    unmount_below(path_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace hm::test
