#pragma once
// A fresh, uniquely named folder under the system's temporary folder, removed with everything
// in it when the object goes.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/fatal.hpp"

namespace hm::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hm-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fatal("cannot create a temporary folder");
    path_ = pattern;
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
