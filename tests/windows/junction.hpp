#pragma once
// Junctions made by the tests, as any user may make them.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace hm::test {

// A junction ("mount point" reparse point) at the empty folder `at`, leading to `target`. The
// layout is the documented mount-point reparse buffer: tag, data length, reserved, then the
// offsets and lengths (in bytes) of the NT and the printed target inside the path buffer.
inline bool make_junction(const std::filesystem::path& at, const std::filesystem::path& target) {
  if (!CreateDirectoryW(at.c_str(), nullptr)) return false;
  const std::wstring nt_name = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::wstring print_name = std::filesystem::absolute(target).wstring();
  const auto nt_bytes = static_cast<WORD>(nt_name.size() * sizeof(wchar_t));
  const auto print_bytes = static_cast<WORD>(print_name.size() * sizeof(wchar_t));
  const WORD path_bytes = nt_bytes + sizeof(wchar_t) + print_bytes + sizeof(wchar_t);
  const WORD data_bytes = 4 * sizeof(WORD) + path_bytes;
  std::vector<BYTE> buffer(8 + data_bytes, 0);
  auto put_word = [&](std::size_t offset, WORD value) { std::memcpy(buffer.data() + offset, &value, sizeof value); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put_word(4, data_bytes);
  put_word(8, 0);                                     // substitute (NT) name offset
  put_word(10, nt_bytes);                             // substitute name length
  put_word(12, nt_bytes + sizeof(wchar_t));           // print name offset
  put_word(14, print_bytes);                          // print name length
  std::memcpy(buffer.data() + 16, nt_name.data(), nt_bytes);
  std::memcpy(buffer.data() + 16 + nt_bytes + sizeof(wchar_t), print_name.data(), print_bytes);
  HANDLE folder = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const bool made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  CloseHandle(folder);
  return made;
}

}  // namespace hm::test
