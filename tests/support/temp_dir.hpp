#pragma once
// A fresh, uniquely named folder under the system's temporary folder, removed with everything
// in it when the object goes.
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "core/fatal.hpp"

namespace hm::test {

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
