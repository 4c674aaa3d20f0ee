#include "platform/native_files.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "platform/bounded_read.hpp"
#include "platform/process_path.hpp"
#include "platform/windows/system_error_text.hpp"
#include "platform/windows/wide_text.hpp"

namespace hm {

namespace {

// ReadFile and WriteFile take 32-bit counts.
constexpr DWORD kMaxChunk = DWORD{1} << 30;
// FILETIME counts 100-nanosecond steps from 1601; stamps count nanoseconds from 1970, which
// keeps them within 64 bits.
constexpr std::int64_t kFileTimeOf1970 = 116'444'736'000'000'000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

NativeFileFault fault(NativeFileFault::Kind kind, DWORD code = GetLastError()) {
  return NativeFileFault{kind, system_error_phrase(code)};
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  // Closes now, for a caller that must know whether closing worked.
  bool close() {
    const bool ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxChunk));
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

std::uint64_t combine(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

NativeFileFault through_link() { return NativeFileFault{NativeFileFault::Kind::ThroughLink, {}}; }

// The name itself, not what it may point to: GetFileAttributesW does not follow a reparse point
// at the last component.
bool is_link(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Case-insensitive, as the file system compares names.
std::wstring folded(const std::filesystem::path& path) {
  return to_wide(ascii_lower(from_wide(path.lexically_normal().native())));
}

const std::optional<std::filesystem::path>& own_folder() {
  static const std::optional<std::filesystem::path> folder = [] {
    auto executable = current_executable_path();
    return executable ? std::optional(executable->parent_path()) : std::nullopt;
  }();
  return folder;
}

// The folders from the program's own folder (its data folder) down to the one `file` is in, top
// first; none when `file` is not below it.
std::vector<std::filesystem::path> folders_from_own_folder(const std::filesystem::path& file) {
  const auto& root_folder = own_folder();
  if (!root_folder || !file.is_absolute()) return {};
  const std::wstring root = folded(*root_folder);
  const std::wstring name = folded(file);
  if (name.size() <= root.size() || !name.starts_with(root) || (name[root.size()] != L'\\' && root.back() != L'\\'))
    return {};
  std::vector<std::filesystem::path> folders;
  for (std::filesystem::path folder = file.parent_path(); folded(folder).size() > root.size();
       folder = folder.parent_path())
    folders.push_back(folder);
  folders.push_back(*root_folder);
  std::reverse(folders.begin(), folders.end());
  return folders;
}

// Whatever may write to the program's folder (logs, feeds) could swap a folder on the way to a
// file for a link to anywhere, between a check of the path and the open that resolves it again.
// So each folder from the program's own folder down is opened in turn, without following a
// reparse point, checked through its handle and held open without sharing deletion while the
// file is written: none of them can then be renamed, removed or replaced, and the path to the
// file resolves through exactly the folders checked. The program's own folder, where it was
// installed, may itself be reached through a link; it is held all the same.
class HeldFolders {
 public:
  std::expected<void, NativeFileFault> hold(const std::filesystem::path& file, NativeFileFault::Kind cannot_open) {
    const std::vector<std::filesystem::path> folders = folders_from_own_folder(file);
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const bool own = i == 0;
      Handle folder(CreateFileW(folders[i].c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (own ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                nullptr));
      if (!folder.valid()) return std::unexpected(fault(cannot_open));
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(folder.get(), &info)) return std::unexpected(fault(cannot_open));
      // Wine shows a link to a folder by the name's attributes only: the name is asked too.
      if (!own && ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || is_link(folders[i])))
        return std::unexpected(through_link());
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::unexpected(fault(cannot_open, ERROR_DIRECTORY));
      held_.push_back(std::move(folder));
    }
    return {};
  }

 private:
  std::vector<Handle> held_;
};

// A handle opened without following a link at the last component names the link itself when
// one was put there after the check: it is not written to. Nor is a file with another name
// elsewhere (a hard link): writing it would change that file too.
bool handle_is_link(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1;
}

}  // namespace

std::expected<std::string, NativeFileFault> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  using Kind = NativeFileFault::Kind;
  const auto not_regular = [] { return std::unexpected(NativeFileFault{Kind::NotRegularFile, {}}); };
  const auto too_large = [] { return std::unexpected(NativeFileFault{Kind::TooLarge, {}}); };
  // A folder cannot be opened as a file at all: it is told by its attributes first, so it is
  // refused as what it is rather than with "access denied".
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return not_regular();
  // Others may write, delete or rename the file meanwhile: a reader locks no one out.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_PIPE_BUSY) return not_regular();
    return std::unexpected(fault(Kind::CannotOpen, code));
  }
  // Devices ("NUL", "CON", "\\.\...") and pipes are no disk files; nothing is read from them.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return not_regular();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return std::unexpected(fault(Kind::CannotRead));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return not_regular();
  const std::uint64_t size_hint = combine(info.nFileSizeHigh, info.nFileSizeLow);
  auto bytes = read_bounded(size_hint, max_bytes, [&file](char* into, std::size_t room) -> std::optional<std::size_t> {
    DWORD got = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(room, kMaxChunk));
    if (!ReadFile(file.get(), into, chunk, &got, nullptr)) return std::nullopt;
    return got;
  });
  if (bytes) return std::move(*bytes);
  if (bytes.error() == BoundedReadFailure::TooLarge) return too_large();
  return std::unexpected(fault(Kind::CannotRead));
}

std::expected<void, NativeFileFault> replace_file_through(const std::filesystem::path& temp,
                                                          const std::filesystem::path& target,
                                                          const FileFiller& fill) {
  using Kind = NativeFileFault::Kind;
  HeldFolders folders;
  if (auto held = folders.hold(temp, Kind::CannotCreate); !held) return std::unexpected(held.error());
  // Only a new file: a name that is there already (a file, a link or a hard link planted where
  // the next save would write) is left alone, and the caller takes another.
  Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::unexpected(NativeFileFault{Kind::NameTaken, {}});
    return std::unexpected(fault(Kind::CannotCreate, code));
  }
  bool write_failed = false;
  const bool whole = fill([&](std::string_view piece) {
    write_failed = !write_all(file.get(), piece);
    return !write_failed;
  });
  if (!whole && !write_failed) {
    file.close();
    DeleteFileW(temp.c_str());
    return std::unexpected(NativeFileFault{Kind::Abandoned, {}});
  }
  bool ok = whole && FlushFileBuffers(file.get());
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (!file.close() && ok) {
    ok = false;
    error = GetLastError();
  }
  // Write-through: the rename is on the disk when the call returns, as the bytes already are. A
  // link at `target` is replaced by the rename, not written through.
  if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    error = GetLastError();
  }
  if (!ok) {
    DeleteFileW(temp.c_str());
    return std::unexpected(fault(Kind::CannotWrite, error));
  }
  return {};
}

std::expected<void, NativeFileFault> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                                    bool force_to_disk) {
  using Kind = NativeFileFault::Kind;
  HeldFolders folders;
  if (auto held = folders.hold(path, Kind::CannotOpen); !held) return std::unexpected(held.error());
  // Append access (and the attributes' to check them): every write lands at the end, even with
  // another writer at work.
  Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::unexpected(fault(Kind::CannotOpen));
  if (handle_is_link(file.get())) return std::unexpected(through_link());
  if (!write_all(file.get(), bytes)) return std::unexpected(fault(Kind::CannotWrite));
  if (force_to_disk && !FlushFileBuffers(file.get())) return std::unexpected(fault(Kind::CannotWrite));
  return {};
}

void remove_regular_files_where(const std::filesystem::path& folder,
                                const std::function<bool(std::string_view name)>& doomed) {
  const std::filesystem::path base = folder.empty() ? std::filesystem::path(L".") : folder;
  // Nothing is removed through a link either.
  HeldFolders folders;
  if (is_link(base) || !folders.hold(base / L"*", NativeFileFault::Kind::CannotOpen)) return;
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileExW((base / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return;
  constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  do {
    if ((entry.dwFileAttributes & kNotRegular) != 0) continue;
    if (!doomed(from_wide(entry.cFileName))) continue;
    DeleteFileW((base / entry.cFileName).c_str());
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

bool process_has_ended(std::uint64_t pid) {
  if (pid == 0 || pid > UINT32_MAX) return false;  // names no single process
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // No process has that id any more; "access denied" and the like mean one does.
  if (!process.valid()) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  // A process that ended with the code STILL_ACTIVE passes for running: its file only stays.
  return GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  const auto ticks = static_cast<std::int64_t>(combine(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  return FileIdentity{info.dwVolumeSerialNumber, combine(info.nFileIndexHigh, info.nFileIndexLow),
                   combine(info.nFileSizeHigh, info.nFileSizeLow), (ticks - kFileTimeOf1970) * 100};
}

}  // namespace hm
