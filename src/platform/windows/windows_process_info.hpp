#pragma once
// Process facts from the kernel: the image path by QueryFullProcessImageNameW and the creation
// time by GetProcessTimes, each through a handle opened for limited query only.
#include <windows.h>

#include "platform/process_info.hpp"

namespace hm {

// The kernel calls, so a test can answer as a process that is gone, protected or has a very
// long path.
struct ProcessQueryCalls {
  HANDLE(WINAPI* open_process)(DWORD access, BOOL inherit, DWORD pid);
  BOOL(WINAPI* query_full_process_image_name)(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);
  BOOL(WINAPI* get_process_times)(HANDLE process, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel,
                                  LPFILETIME user);
  BOOL(WINAPI* get_exit_code_process)(HANDLE process, LPDWORD code);
  BOOL(WINAPI* close_handle)(HANDLE handle);
  DWORD(WINAPI* get_last_error)();
};

ProcessQueryCalls system_process_query_calls();

class WindowsProcessInfo final : public ProcessInfo {
 public:
  explicit WindowsProcessInfo(ProcessQueryCalls calls = system_process_query_calls());

  std::expected<std::string, ImagePathError> image_path(std::uint32_t pid) override;
  // The creation time as a FILETIME count (100 ns units since 1601-01-01 UTC).
  std::optional<std::uint64_t> start_time(std::uint32_t pid) override;

 private:
  ProcessQueryCalls calls_;
};

}  // namespace hm
