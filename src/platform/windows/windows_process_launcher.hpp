#pragma once
// Programs started with CreateProcessW by full path and a command line quoted by the runtime's
// rules, without a console window and never through the command interpreter.
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process_launcher.hpp"

namespace hm {

// CreateProcessW, so a test can see exactly what would be started and how.
struct ProcessCreateCalls {
  BOOL(WINAPI* create_process)(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                               LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD flags,
                               LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info);
};

ProcessCreateCalls system_process_create_calls();

class WindowsProcessLauncher final : public ProcessLauncher {
 public:
  // `search_path`: folders separated by ";", searched in order; entries that are not absolute
  // are skipped, and neither the current folder nor this program's folder is searched, so what
  // runs never depends on where the program was started.
  explicit WindowsProcessLauncher(std::wstring search_path, ProcessCreateCalls calls = system_process_create_calls());

  std::expected<void, std::string> start(std::string_view program, const std::vector<std::string>& args) override;
  std::expected<void, std::string> start_watched(std::string_view program, const std::vector<std::string>& args,
                                                 Ended ended) override;
  // The child's standard input and error are the null device; its exit code is what it gave.
  std::expected<ProgramRun, std::string> run(std::string_view program, const std::vector<std::string>& args) override;

 private:
  // The full path of the program: as given when absolute, else the first "<folder>\<name>" on
  // the search path that is a file, ".exe" added to a name without an extension.
  std::expected<std::wstring, std::string> resolve(std::string_view program);

  std::wstring search_path_;
  ProcessCreateCalls calls_;
  std::mutex mutex_;
  std::map<std::string, std::wstring, std::less<>> found_;  // program name -> full path
};

// A launcher over the process's PATH.
std::shared_ptr<ProcessLauncher> make_windows_process_launcher();

// Explorer by its full path in the Windows folder, which opens folders and web addresses: no
// copy on the search path, in the current folder or beside the program runs in its place. Empty
// when the system does not name its Windows folder.
std::wstring system_explorer_path();

}  // namespace hm
