#include "platform/windows/schtasks_scheduler.hpp"

#include "platform/files.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/system_error_text.hpp"
#include "platform/windows/wide_text.hpp"

namespace hm {

namespace {

// The definition as a UTF-16 file with its byte-order mark, the form the tool reads whatever
// the code page (a path outside ASCII stays whole).
std::string utf16_file_bytes(std::string_view text) {
  const std::wstring wide = to_wide(text);
  std::string bytes = "\xFF\xFE";
  for (wchar_t unit : wide) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>((unit >> 8) & 0xFF);
  }
  return bytes;
}

}  // namespace

ProcessApi system_process_api() {
  return {&::CreateProcessW, &::WaitForSingleObject, &::GetExitCodeProcess, &::CloseHandle};
}

SchtasksScheduler::SchtasksScheduler(std::wstring program, ProcessApi api) : program_(std::move(program)), api_(api) {}

// The definition lies beside the executable while the tool reads it: whoever may change it there
// may change the executable the task starts, so it is no easier to tamper with than the task.
LogonTaskOutcome SchtasksScheduler::create(const LogonTask& task) {
  const std::filesystem::path definition = task.executable.parent_path() / TASK_DEFINITION_FILE;
  if (auto written = write_file_atomic(definition, utf16_file_bytes(logon_task_xml(task))); !written)
    return std::unexpected(written.error());
  LogonTaskOutcome outcome = run(schtasks_create_arguments(task.name, from_wide(definition.native())));
  DeleteFileW(definition.c_str());
  return outcome;
}

LogonTaskOutcome SchtasksScheduler::remove(std::string_view name) { return run(schtasks_delete_arguments(name)); }

LogonTaskOutcome SchtasksScheduler::run(const std::vector<std::string>& arguments) {
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  std::vector<std::wstring> wide;
  for (const std::string& argument : arguments) wide.push_back(to_wide(argument));
  std::wstring line = command_line(program_, wide);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!api_.create_process(program_.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                           &startup, &process))
    return std::unexpected(system_error_text(GetLastError()));
  api_.close_handle(process.hThread);

  DWORD exit_code = 0;
  const bool ended = api_.wait_for_single_object(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                     api_.get_exit_code_process(process.hProcess, &exit_code);
  const DWORD error = GetLastError();
  api_.close_handle(process.hProcess);
  if (!ended) return std::unexpected(system_error_text(error));
  // Codes above INT_MAX (NTSTATUS values of a crash) become negative: a failure for every caller.
  return static_cast<int>(exit_code);
}

std::wstring system_schtasks_path() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // Without the system folder there is no path to trust: starting then fails with the reason.
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(folder, length) + L"\\schtasks.exe";
}

std::shared_ptr<LogonTaskScheduler> make_schtasks_scheduler() {
  return std::make_shared<SchtasksScheduler>(system_schtasks_path());
}

}  // namespace hm
