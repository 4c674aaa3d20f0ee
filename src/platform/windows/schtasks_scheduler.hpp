#pragma once
// The logon task kept by the Task Scheduler through its command-line tool, started without a
// shell or console window; the calling thread waits for it to end. The task is created from a
// definition file (so that it runs without a time limit and on battery power). The raw process
// calls go through a table, so tests can read the exact command line and definition and play
// the tool's answers.
#include <windows.h>

#include <memory>
#include <string>

#include "platform/logon_task.hpp"

namespace hm {

// The task's definition, written beside the executable for the tool to read and removed after.
inline constexpr const wchar_t* TASK_DEFINITION_FILE = L"harrowmark-logon-task.xml";

struct ProcessApi {
  decltype(&::CreateProcessW) create_process;
  decltype(&::WaitForSingleObject) wait_for_single_object;
  decltype(&::GetExitCodeProcess) get_exit_code_process;
  decltype(&::CloseHandle) close_handle;
};

// The system's own functions.
ProcessApi system_process_api();

class SchtasksScheduler final : public LogonTaskScheduler {
 public:
  // `program`: the full path of the tool, so no copy in the current or the program's folder is
  // run instead.
  SchtasksScheduler(std::wstring program, ProcessApi api = system_process_api());

  LogonTaskOutcome create(const LogonTask& task) override;
  LogonTaskOutcome remove(std::string_view name) override;

 private:
  LogonTaskOutcome run(const std::vector<std::string>& arguments);

  std::wstring program_;
  ProcessApi api_;
};

// The tool in the system folder (empty when that folder cannot be found).
std::wstring system_schtasks_path();
std::shared_ptr<LogonTaskScheduler> make_schtasks_scheduler();

}  // namespace hm
