// The logon task through "schtasks": the exact program, command line and flags it is started
// with (through a recording table), how its exit is reported, and the quoting that brings
// every argument back unchanged to the started program.
#include "platform/windows/schtasks_scheduler.hpp"

#include <gtest/gtest.h>

#include "../support/under_wine.hpp"
#include "platform/windows/wide_text.hpp"

namespace hm {
namespace {

struct ToolRun {
  // answers
  bool starts = true;
  DWORD start_error = ERROR_FILE_NOT_FOUND;
  DWORD wait_result = WAIT_OBJECT_0;
  DWORD exit_code = 0;
  // what was seen
  std::wstring application;
  std::wstring command_line;
  BOOL inherits = TRUE;
  DWORD flags = 0;
  bool had_environment = true, had_folder = true, had_attributes = true;
  DWORD startup_size = 0;
  DWORD waited_ms = 0;
  int handles_closed = 0;
};
ToolRun run;

const HANDLE FAKE_PROCESS = reinterpret_cast<HANDLE>(0x7001);
const HANDLE FAKE_THREAD = reinterpret_cast<HANDLE>(0x7002);

BOOL WINAPI fake_create(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                        LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherits, DWORD flags, LPVOID environment,
                        LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION process) {
  run.application = application ? application : L"(none)";
  run.command_line = command_line;
  run.had_attributes = process_attributes || thread_attributes;
  run.inherits = inherits;
  run.flags = flags;
  run.had_environment = environment != nullptr;
  run.had_folder = folder != nullptr;
  run.startup_size = startup->cb;
  if (!run.starts) {
    SetLastError(run.start_error);
    return FALSE;
  }
  process->hProcess = FAKE_PROCESS;
  process->hThread = FAKE_THREAD;
  return TRUE;
}
DWORD WINAPI fake_wait(HANDLE process, DWORD ms) {
  EXPECT_EQ(process, FAKE_PROCESS);
  run.waited_ms = ms;
  if (run.wait_result == WAIT_FAILED) SetLastError(ERROR_ACCESS_DENIED);
  return run.wait_result;
}
BOOL WINAPI fake_exit_code(HANDLE process, LPDWORD code) {
  EXPECT_EQ(process, FAKE_PROCESS);
  *code = run.exit_code;
  return TRUE;
}
BOOL WINAPI fake_close(HANDLE handle) {
  EXPECT_TRUE(handle == FAKE_PROCESS || handle == FAKE_THREAD);
  ++run.handles_closed;
  return TRUE;
}

const ProcessApi RECORDING_API{&fake_create, &fake_wait, &fake_exit_code, &fake_close};
const std::wstring TOOL = L"C:\\Windows\\system32\\schtasks.exe";

class RecordedSchtasks : public ::testing::Test {
 protected:
  void SetUp() override { run = ToolRun{}; }
  SchtasksScheduler scheduler{TOOL, RECORDING_API};
};

TEST_F(RecordedSchtasks, CreateAndDeleteRunTheToolWithTheirExactCommandLines) {
  const LogonTask task{"Harrowmark", "C:\\Program Files\\Harrowmark\\harrowmark.exe", {"--minimized"}};
  EXPECT_EQ(scheduler.create(task), 0);
  EXPECT_EQ(run.application, TOOL);
  EXPECT_EQ(run.command_line,
            L"\"C:\\Windows\\system32\\schtasks.exe\" /Create /SC ONLOGON /RL HIGHEST /TN Harrowmark /TR "
            L"\"\\\"C:\\Program Files\\Harrowmark\\harrowmark.exe\\\" --minimized\" /F");
  EXPECT_EQ(run.flags, static_cast<DWORD>(CREATE_NO_WINDOW));
  EXPECT_FALSE(run.inherits);
  EXPECT_FALSE(run.had_attributes || run.had_environment || run.had_folder);
  EXPECT_EQ(run.startup_size, sizeof(STARTUPINFOW));
  EXPECT_EQ(run.waited_ms, INFINITE);
  EXPECT_EQ(run.handles_closed, 2);

  run = ToolRun{};
  EXPECT_EQ(scheduler.remove("Harrowmark"), 0);
  EXPECT_EQ(run.command_line, L"\"C:\\Windows\\system32\\schtasks.exe\" /Delete /TN Harrowmark /F");
  EXPECT_EQ(run.handles_closed, 2);
}

TEST_F(RecordedSchtasks, APathOutsideAsciiReachesTheToolUnchanged) {
  const LogonTask task{"Harrowmark", std::filesystem::path(L"C:\\Users\\Zo\u00eb \u00c5\\harrowmark.exe"), {"--minimized"}};
  EXPECT_EQ(scheduler.create(task), 0);
  EXPECT_NE(run.command_line.find(L"/TR \"\\\"C:\\Users\\Zo\u00eb \u00c5\\harrowmark.exe\\\" --minimized\" /F"),
            std::wstring::npos)
      << from_wide(run.command_line);
}

TEST_F(RecordedSchtasks, ExitCodesComeBackAsTheToolGaveThem) {
  for (DWORD code : {0u, 1u, 5u, 0xC0000005u}) {
    run = ToolRun{};
    run.exit_code = code;
    EXPECT_EQ(scheduler.remove("Harrowmark"), static_cast<int>(code)) << code;
  }
}

TEST_F(RecordedSchtasks, AToolThatCannotStartOrBeWaitedForGivesTheSystemsReason) {
  run.starts = false;
  auto not_started = scheduler.remove("Harrowmark");
  ASSERT_FALSE(not_started.has_value());
  EXPECT_FALSE(not_started.error().empty());
  EXPECT_EQ(run.handles_closed, 0);

  run = ToolRun{};
  run.wait_result = WAIT_FAILED;
  auto not_waited = scheduler.remove("Harrowmark");
  ASSERT_FALSE(not_waited.has_value());
  EXPECT_FALSE(not_waited.error().empty());
  EXPECT_EQ(run.handles_closed, 2);
}

TEST(RealSchtasks, AMissingToolIsReportedAsNotStarted) {
  SchtasksScheduler scheduler(L"C:\\no such folder\\schtasks.exe");
  auto outcome = scheduler.remove("Harrowmark");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_FALSE(outcome.error().empty());
}

TEST(RealSchtasks, DeletingATaskThatDoesNotExistEndsWithCodeOne) {
  HM_SKIP_UNDER_WINE("schtasks accepts only /XML");
  auto outcome = make_schtasks_scheduler()->remove("Harrowmark test task that does not exist");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, 1);
}

}  // namespace
}  // namespace hm
