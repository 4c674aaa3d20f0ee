#include "platform/windows/windows_process_info.hpp"

#include <string>

#include "platform/windows/wide_text.hpp"

namespace hm {

namespace {

// A path starts in a buffer this long and doubles while the call says it is too short, up to
// the longest path the system has (32,767 units) with room to spare.
constexpr DWORD FIRST_PATH_UNITS = 1024;
constexpr DWORD MAX_PATH_UNITS = 1 << 16;

// A handle opened for query only, closed when it goes.
class QueryHandle {
 public:
  QueryHandle(const ProcessQueryCalls& calls, std::uint32_t pid)
      : calls_(calls), handle_(calls.open_process(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
  ~QueryHandle() {
    if (valid()) calls_.close_handle(handle_);
  }
  QueryHandle(const QueryHandle&) = delete;
  QueryHandle& operator=(const QueryHandle&) = delete;

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  const ProcessQueryCalls& calls_;
  HANDLE handle_;
};

}  // namespace

ProcessQueryCalls system_process_query_calls() {
  return {&OpenProcess, &QueryFullProcessImageNameW, &GetProcessTimes,
          &GetExitCodeProcess, &CloseHandle, &GetLastError};
}

WindowsProcessInfo::WindowsProcessInfo(ProcessQueryCalls calls) : calls_(calls) {}

std::expected<std::string, ImagePathError> WindowsProcessInfo::image_path(std::uint32_t pid) {
  // Whatever keeps the process from being opened (no such id, not allowed) means it cannot be
  // looked at.
  QueryHandle process(calls_, pid);
  if (!process.valid()) return std::unexpected(ImagePathError::NoProcess);
  for (DWORD units = FIRST_PATH_UNITS; units <= MAX_PATH_UNITS; units *= 2) {
    std::wstring path(units, L'\0');
    DWORD length = units;
    if (calls_.query_full_process_image_name(process.get(), 0, path.data(), &length)) {
      if (length == 0 || length > units) break;
      path.resize(length);
      return from_wide(path);
    }
    if (calls_.get_last_error() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  // A process that ended after it was opened is gone rather than unreadable.
  DWORD code = 0;
  if (calls_.get_exit_code_process(process.get(), &code) && code != STILL_ACTIVE)
    return std::unexpected(ImagePathError::NoProcess);
  return std::unexpected(ImagePathError::Unreadable);
}

std::optional<std::uint64_t> WindowsProcessInfo::start_time(std::uint32_t pid) {
  QueryHandle process(calls_, pid);
  if (!process.valid()) return std::nullopt;
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!calls_.get_process_times(process.get(), &creation, &exit, &kernel, &user)) return std::nullopt;
  return static_cast<std::uint64_t>(creation.dwHighDateTime) << 32 | creation.dwLowDateTime;
}

}  // namespace hm
