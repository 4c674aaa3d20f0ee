// The logon task through "schtasks": the exact program, command line, flags and task
// definition it is started with (through a recording table), how its exit is reported, and the
// quoting that brings every argument back unchanged to the started program.
#include "platform/windows/schtasks_scheduler.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/under_wine.hpp"
#include "platform/files.hpp"
#include "core/utf16.hpp"
#include "platform/windows/wide_text.hpp"
#include "windows_temp_dir.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  // answers
  bool starts = true;
  DWORD start_error = ERROR_FILE_NOT_FOUND;
  DWORD wait_result = WAIT_OBJECT_0;
  DWORD exit_code = 0;
  // where the tool would find the task's definition
  fs::path definition_file;
  // what was seen
  std::wstring application;
  std::wstring command_line;
  std::string definition;  // the definition file's bytes while the tool ran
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
  if (!run.definition_file.empty()) {
    std::ifstream in(run.definition_file, std::ios::binary);
    run.definition.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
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

// UTF-16 file bytes with their byte-order mark as UTF-8 text; "(not UTF-16)" otherwise.
std::string utf16_file_text(const std::string& bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes[0] != '\xFF' || bytes[1] != '\xFE') return "(not UTF-16)";
  std::wstring wide;
  for (std::size_t i = 2; i < bytes.size(); i += 2)
    wide += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return from_wide(wide);
}

const ProcessApi RECORDING_API{&fake_create, &fake_wait, &fake_exit_code, &fake_close};
const std::wstring TOOL = L"C:\\Windows\\system32\\schtasks.exe";

class RecordedSchtasks : public ::testing::Test {
 protected:
  void SetUp() override { run = ToolRun{}; }
  SchtasksScheduler scheduler{TOOL, RECORDING_API};
  test::WindowsTempDir folder;
};

// What the tool is given to create the task: run at every logon with the highest rights, the
// quoted path and "--minimized", on battery power too and without a time limit.
std::string expected_definition(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <Triggers>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>HighestAvailable</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>\"" + executable + "\"</Command>\n"
         "      <Arguments>--minimized</Arguments>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

TEST_F(RecordedSchtasks, CreateGivesTheToolTheExactDefinitionAndDeleteTheExactCommandLine) {
  const fs::path program_folder = folder.path() / L"Harrowmark & Co";
  fs::create_directories(program_folder);
  const fs::path executable = program_folder / L"harrowmark.exe";
  const fs::path definition = program_folder / TASK_DEFINITION_FILE;
  run.definition_file = definition;
  EXPECT_EQ(scheduler.create({"Harrowmark", executable, {"--minimized"}}), 0);
  EXPECT_EQ(run.application, TOOL);
  EXPECT_EQ(run.command_line,
            L"\"C:\\Windows\\system32\\schtasks.exe\" /Create /TN Harrowmark /XML \"" + definition.wstring() + L"\" /F");
  // The folder's "&" is written as XML writes it in text.
  const std::string escaped_folder = from_wide(folder.path().wstring()) + "\\Harrowmark &amp; Co";
  EXPECT_EQ(utf16_file_text(run.definition), expected_definition(escaped_folder + "\\harrowmark.exe"));
  EXPECT_FALSE(fs::exists(definition)) << "the definition stays behind";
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

TEST_F(RecordedSchtasks, APathOutsideAsciiReachesTheDefinitionUnchanged) {
  const fs::path program_folder = folder.path() / L"Zo\u00eb \u00c5 \U0001F600";
  fs::create_directories(program_folder);
  run.definition_file = program_folder / TASK_DEFINITION_FILE;
  EXPECT_EQ(scheduler.create({"Harrowmark", program_folder / L"harrowmark.exe", {"--minimized"}}), 0);
  EXPECT_EQ(utf16_file_text(run.definition),
            expected_definition(from_wide((program_folder / L"harrowmark.exe").wstring())));
}

TEST_F(RecordedSchtasks, ADefinitionThatCannotBeWrittenStartsNoTool) {
  auto outcome = scheduler.create({"Harrowmark", folder.path() / L"no such folder" / L"harrowmark.exe", {"--minimized"}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().find("harrowmark-logon-task.xml"), std::string::npos) << outcome.error();
  EXPECT_TRUE(run.command_line.empty());
}

TEST_F(RecordedSchtasks, TheDefinitionGoesAlsoWhenTheToolFails) {
  run.starts = false;
  run.definition_file = folder.path() / TASK_DEFINITION_FILE;
  EXPECT_FALSE(scheduler.create({"Harrowmark", folder.path() / L"harrowmark.exe", {"--minimized"}}));
  EXPECT_FALSE(run.definition.empty());
  EXPECT_FALSE(fs::exists(run.definition_file));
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

// The definition the Task Scheduler keeps for a task, in its folder under the system folder
// (Windows and Wine keep it there; Windows lets administrators read it): UTF-16 with its
// byte-order mark, or UTF-8. Empty when it cannot be read.
std::string stored_task(const std::string& name) {
  wchar_t system[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  auto bytes = read_file(std::filesystem::path(std::wstring(system, length)) / L"Tasks" / to_wide(name));
  if (!bytes) return {};
  if (!bytes->starts_with("\xFF\xFE")) return *bytes;
  std::u16string units;
  for (std::size_t i = 2; i + 1 < bytes->size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) | static_cast<unsigned char>((*bytes)[i + 1]) << 8);
  return utf16_to_utf8(units);
}

// The task the tool made from the definition, as the Task Scheduler stored it: started at logon,
// at the highest run level, running the executable with "--minimized", with no time limit and on
// battery power; deleted again after. Wine's keeps the settings but no trigger, principal or
// action of a definition.
TEST(RealSchtasks, TheTaskIsStoredWithItsTriggerPrincipalAndActionAndDeletedAgain) {
  test::WindowsTempDir folder;
  const std::string name = "Harrowmark test task " + std::to_string(GetCurrentProcessId());
  const std::filesystem::path executable = folder.path() / L"harrowmark.exe";
  auto created = make_schtasks_scheduler()->create({name, executable, {"--minimized"}});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(*created, 0);
  const std::string stored = stored_task(name);
  auto removed = make_schtasks_scheduler()->remove(name);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, 0);
  EXPECT_EQ(stored_task(name), "") << "the task is still stored";
  ASSERT_FALSE(stored.empty()) << "the stored task could not be read";

  // Wine keeps these as Windows does.
  for (const char* setting : {"<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                              "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
                              "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"})
    EXPECT_NE(stored.find(setting), std::string::npos) << setting << " not in\n" << stored;
  struct Part {
    const char* what;
    std::string text;
  };
  const std::vector<Part> parts = {
      {"logon trigger", "<LogonTrigger>"},
      {"highest run level", "<RunLevel>HighestAvailable</RunLevel>"},
      {"interactive principal", "<LogonType>InteractiveToken</LogonType>"},
      {"command", "<Command>\"" + from_wide(executable.native()) + "\"</Command>"},
      {"arguments", "<Arguments>--minimized</Arguments>"},
  };
  std::string lost;
  for (const Part& part : parts)
    if (stored.find(part.text) == std::string::npos) lost += std::string(lost.empty() ? "" : ", ") + part.what;
  if (!lost.empty()) HM_SKIP_UNDER_WINE("its Task Scheduler stored the task without its " + lost + ":\n" + stored);
  EXPECT_EQ(lost, "") << stored;
}

TEST(RealSchtasks, DeletingATaskThatDoesNotExistEndsWithCodeOne) {
  auto outcome = make_schtasks_scheduler()->remove("Harrowmark test task that does not exist");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, 1);
}

}  // namespace
}  // namespace hm
