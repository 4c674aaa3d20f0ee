/*
 * Answers folder questions on Windows for UTF-8 paths: a path that is empty or holds a NUL is
 * refused, and the rest go to the system as UTF-16. is_directory and is_missing open the path for
 * its attributes, with backup semantics so that a folder opens too. list_directory walks one
 * folder with FindFirstFileExW and FindNextFileW, turns each name back into UTF-8 and classifies
 * it for the visitor, until the visitor answers false.
 */
#include "platform/windows/file_system.hpp"

#include <windows.h>

#include <cwchar>
#include <string>

#include "core/utf16.hpp"
#include "platform/windows_file_names.hpp"

namespace hm {

namespace {

// A path holding a NUL byte cannot be passed to the system without silently naming a
// different, shorter path, so it names nothing.
bool usable_path(std::string_view path) { return !path.empty() && path.find('\0') == std::string_view::npos; }

// Copies each UTF-16 unit into a wchar_t, which is 16 bits on Windows, so the units pass
// unchanged.
std::wstring wide(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

DirEntryKind classify(const WIN32_FIND_DATAW& entry, std::string_view name) {
  // Checked before the directory bit because a junction or linked folder carries both bits, and it
  // must come out as a Link so a walk does not follow it.
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return DirEntryKind::Link;
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return DirEntryKind::Directory;
  return has_exe_extension(name) ? DirEntryKind::ProgramFile : DirEntryKind::OtherFile;
}

}  // namespace

bool WindowsFileSystem::is_directory(std::string_view path) const {
  if (!usable_path(path)) return false;
  // Opened rather than asked for its attributes, so that a link answers for its target.
  HANDLE handle = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool directory =
      GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(handle);
  return directory;
}

bool WindowsFileSystem::list_directory(std::string_view folder,
                                       const std::function<bool(const DirEntry&)>& visit) const {
  if (!usable_path(folder)) return false;
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileExW(wide(windows_child_path(folder, "*")).c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // The root of an empty drive has not even "." and "..".
    return GetLastError() == ERROR_FILE_NOT_FOUND && is_directory(folder);
  }
  std::string name;
  do {
    name = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(entry.cFileName),
                                             std::wcslen(entry.cFileName)));
    // A continue in a do-while goes on to the FindNextFileW condition, so the dots are skipped
    // without ending the walk.
    if (name == "." || name == "..") continue;
    if (!visit(DirEntry{name, classify(entry, name)})) break;
  } while (FindNextFileW(find, &entry));  // the end, or a read error: what was listed stays
  FindClose(find);
  // True even when the visitor stopped early; false is kept for a folder that could not be read at
  // all.
  return true;
}

bool WindowsFileSystem::is_missing(std::string_view path) const {
  if (!usable_path(path)) return true;
  HANDLE handle = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  const DWORD error = GetLastError();
  // Only these errors mean missing; a path that exists but refuses to open, as with access denied,
  // counts as present.
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

std::string WindowsFileSystem::child_path(std::string_view folder, std::string_view name) const {
  return windows_child_path(folder, name);
}

}  // namespace hm
