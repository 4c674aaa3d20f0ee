/*
 * Each folder is named from the process id and a counter shared by every instance in the process,
 * so two folders made in one run never share a name. When CreateDirectoryW fails, the constructor
 * tries the next number. write puts files inside the folder.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with its contents when the
// object goes.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace hm::test {

class WindowsTempDir {
 public:
  WindowsTempDir() {
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH + 1];
    // The returned length leaves out the terminating NUL, so only the path's own characters go
    // into the wstring.
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    for (;;) {
      path_ = std::filesystem::path(std::wstring(base, length)) /
              (L"hm-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++));
      if (CreateDirectoryW(path_.c_str(), nullptr)) break;
    }
  }
  ~WindowsTempDir() {
    std::error_code ignored;
    // Uses the error_code overload, so a failed removal throws nothing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  WindowsTempDir(const WindowsTempDir&) = delete;
  WindowsTempDir& operator=(const WindowsTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const {
    std::filesystem::path file = path_ / name;
    // Binary mode writes the bytes exactly as given, with no line-end translation.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace hm::test
