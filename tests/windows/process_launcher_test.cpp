/*
 * Tests command-line quoting and WindowsProcessLauncher, partly by starting this test program
 * itself. A static initializer runs before any test, and if HM_ECHO_ARGUMENTS_TO is set it turns
 * the process into an echo child and exits, so children never run the tests. Tests using the real
 * launcher check the child's arguments, output and exit code. Tests passing
 * recording_create_process, which only records and fails, check search-path lookup, refusals,
 * flags and the command line without starting anything. The opener tests check that folders and
 * web addresses go to explorer.exe by its full path.
 */
#include "platform/windows/windows_process_launcher.hpp"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/windows/command_line.hpp"
#include "platform/windows/wide_text.hpp"
#include "../support/recording_launcher.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

// Started with HM_ECHO_ARGUMENTS_TO set, this test program is a child that writes each argument
// it was given, as the system splits its command line, followed by a NUL, to standard output
// ("-") or to the named file, and ends with 40 plus their count.
const bool echo_child = [] {
  // A length of 0 means the variable is absent or empty. A length of 1024 or more means it did not
  // fit, since the call then returns the size it needs. Either way this process stays a test
  // runner.
  wchar_t target[1024];
  DWORD length = GetEnvironmentVariableW(L"HM_ECHO_ARGUMENTS_TO", target, 1024);
  if (length == 0 || length >= 1024) return false;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string written;
  // argv[0] is skipped. Each argument is followed by a NUL so empty arguments survive: {"", "",
  // "x"} is written as "\0\0x\0".
  for (int i = 1; i < count; ++i) written += from_wide(argv[i]) + '\0';
  if (std::wstring_view(target) == L"-") {
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), written.data(), static_cast<DWORD>(written.size()), &done, nullptr);
  } else {
    const fs::path file(target);
    fs::path part = file;
    // Written under a ".part" name and renamed, so the file under the final name appears only once
    // it holds the whole record.
    part += L".part";
    std::ofstream(part, std::ios::binary) << written;
    fs::rename(part, file);
  }
  // With three arguments, count is 4 and the exit code is 43; the run test expects 40 plus the
  // argument count.
  ExitProcess(40 + count - 1);
}();

// The environment variable set for the children started while it lives.
class EchoTo {
 public:
  // The environment variable is inherited by children started while this object lives; the
  // destructor passes nullptr, which deletes it.
  explicit EchoTo(const std::wstring& target) { SetEnvironmentVariableW(L"HM_ECHO_ARGUMENTS_TO", target.c_str()); }
  ~EchoTo() { SetEnvironmentVariableW(L"HM_ECHO_ARGUMENTS_TO", nullptr); }
};

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Only text ended by a NUL becomes a part: "a\0\0" gives {"a", ""}, "" gives {}, and any
// unterminated tail is dropped.
std::vector<std::string> split_at_nuls(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1)
    parts.push_back(text.substr(from, nul - from));
  return parts;
}

// Argument lists that a careless command line would split, join or end early.
const std::vector<std::vector<std::string>> HARD_ARGUMENT_LISTS = {
    {},
    {""},
    {"", "", "x"},
    {"plain", "two words", "\ttab", "new\nline"},
    {"a\"b", "\"", "\"\"", "\"quoted\""},
    {"back\\slash", "trailing\\", "trailing two\\\\", "\\\\server\\share", "C:\\Program Files\\"},
    {"\\\"", "a\\\\\"b", "end with \\\"", "\\\\\\"},
    {"\" & calc.exe & \"", "x\" \"y", "a\" /c evil \""},
    {"comma,separated", "key=value", "/select,C:\\x"},
    {"\u00fcber", "\U0001F600 face", "\u4e2d\u6587"},
};

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"back\\slash", L"back\\slash"},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"ends with\\", L"\"ends with\\\\\""},
      {L"ends with\\\\", L"\"ends with\\\\\\\\\""},
      {L"\\\\server\\share", L"\\\\server\\share"},
      {L"middle\\\\ of", L"\"middle\\\\ of\""},
      {L"comma,b", L"\"comma,b\""},
      {L"key=value", L"\"key=value\""},
      // The logon task's command: a quoted path and an option, as one argument.
      {L"\"C:\\Program Files\\H\\harrowmark.exe\" --minimized",
       L"\"\\\"C:\\Program Files\\H\\harrowmark.exe\\\" --minimized\""},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(quote_argument(argument), quoted) << from_wide(argument);
  EXPECT_EQ(command_line(L"C:\\Program Files\\x.exe", {L"a b", L"c"}), L"\"C:\\Program Files\\x.exe\" \"a b\" c");
}

// Round trip: each hard list, joined by command_line and split by the system, must come back
// unchanged, with argv[0] being the program path.
TEST(CommandLine, TheSystemSplitsItBackIntoTheSameArguments) {
  for (const auto& arguments : HARD_ARGUMENT_LISTS) {
    std::vector<std::wstring> wide;
    for (const std::string& argument : arguments) wide.push_back(to_wide(argument));
    std::wstring line = command_line(L"C:\\Program Files\\tool.exe", wide);
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> split;
    for (int i = 1; i < count; ++i) split.push_back(from_wide(argv[i]));
    EXPECT_EQ(from_wide(argv[0]), "C:\\Program Files\\tool.exe");
    // The argv array from CommandLineToArgvW is one block freed with LocalFree.
    LocalFree(argv);
    EXPECT_EQ(split, arguments) << from_wide(line);
  }
}

TEST(WindowsProcessLauncher, RunGivesTheChildItsArgumentsAndTakesItsOutputAndExitCode) {
  EchoTo echo(L"-");
  // An empty search path; the program is given by its full path.
  WindowsProcessLauncher launcher(L"");
  const std::string program = from_wide(own_path());
  for (const auto& arguments : HARD_ARGUMENT_LISTS) {
    auto run = launcher.run(program, arguments);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(split_at_nuls(run->standard_output), arguments);
    // The echo child exits with 40 plus its argument count, so this also checks that run reports
    // the exit code.
    EXPECT_EQ(run->exit_code, 40 + static_cast<int>(arguments.size()));
  }
}

TEST(WindowsProcessLauncher, StartReturnsAtOnceAndTheChildRuns) {
  wchar_t folder[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, folder), 0u);
  // The process id in the name keeps concurrent test runs from sharing a record.
  const fs::path record = fs::path(folder) / (L"hm-launch-" + std::to_wstring(GetCurrentProcessId()) + L".txt");
  fs::remove(record);
  const std::vector<std::string> arguments = {"one two", "\"three\"", "four\\"};
  {
    EchoTo echo(record.wstring());
    // Ending this scope removes the variable again, after the child has already inherited it.
    WindowsProcessLauncher launcher(L"");
    auto started = launcher.start(from_wide(own_path()), arguments);
    ASSERT_TRUE(started) << started.error();
  }
  // The child may have made the file and not yet written it: wait for the whole record.
  std::string written;
  // Polls for up to 6000 × 10 ms, about one minute, because start is expected to return before the
  // child has written anything.
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(record, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (split_at_nuls(written) == arguments) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(split_at_nuls(written), arguments);
  fs::remove(record);
}

// What the recording CreateProcessW saw; it starts nothing and fails with "access denied".
struct CreateCall {
  std::wstring application;
  std::wstring command_line;
  BOOL inherit = FALSE;
  DWORD flags = 0;
  DWORD startup_flags = 0;
  bool environment_given = false;
  bool folder_given = false;
};
std::vector<CreateCall> create_calls;

BOOL WINAPI recording_create_process(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                                     LPSECURITY_ATTRIBUTES, BOOL inherit, DWORD flags, LPVOID environment,
                                     LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION) {
  // Null application or command-line pointers are stored as empty strings.
  create_calls.push_back({application ? application : L"", command_line ? command_line : L"", inherit, flags,
                          startup->dwFlags, environment != nullptr, folder != nullptr});
  // The failure carries a system error so the launcher's message has a reason after "cannot start
  // <path>: ".
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// A folder of its own in the temporary folder, removed at the end.
class ToolFolder {
 public:
  // The folder name holds a space and the process id. The files hold one byte each, since only
  // their names matter; folder.exe is made a directory to check that only files are started.
  ToolFolder() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    path_ = fs::path(temp) / (L"hm tools " + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(path_);
    for (const wchar_t* name : {L"tool.exe", L"tool.bat", L"script.cmd", L"plain.com"})
      std::ofstream(path_ / name) << "x";
    fs::create_directories(path_ / L"folder.exe");
  }
  ~ToolFolder() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(WindowsProcessLauncher, FindsANameOnTheSearchPathAndStartsItByFullPathWithoutAConsole) {
  ToolFolder tools;
  const std::wstring tool = (tools.path() / L"tool.exe").wstring();
  // A relative entry and one that does not exist come first; the tools folder is quoted.
  WindowsProcessLauncher launcher(L"relative\\bin;C:\\no\\such\\folder;\"" + tools.path().wstring() + L"\"",
                                  {&recording_create_process});
  create_calls.clear();

  auto started = launcher.start("tool", {"a b", "c"});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("cannot start " + from_wide(tool) + ": "), std::string::npos) << started.error();
  auto ran = launcher.run("plain.com", {});
  EXPECT_FALSE(ran);

  ASSERT_EQ(create_calls.size(), 2u);
  // start passes no inheritance, no console, no standard handles, and neither an environment nor a
  // working folder.
  EXPECT_EQ(create_calls[0].application, tool);
  EXPECT_EQ(create_calls[0].command_line, L"\"" + tool + L"\" \"a b\" c");
  EXPECT_EQ(create_calls[0].inherit, FALSE);
  EXPECT_EQ(create_calls[0].flags, static_cast<DWORD>(CREATE_NO_WINDOW));
  EXPECT_EQ(create_calls[0].startup_flags, 0u);
  EXPECT_FALSE(create_calls[0].environment_given || create_calls[0].folder_given);

  const std::wstring plain = (tools.path() / L"plain.com").wstring();
  EXPECT_EQ(create_calls[1].application, plain);
  // With no arguments the command line is just the quoted full path.
  EXPECT_EQ(create_calls[1].command_line, L"\"" + plain + L"\"");
  // run, unlike start, lets the child inherit handles and hands it standard handles through an
  // extended startup info.
  EXPECT_EQ(create_calls[1].inherit, TRUE);
  EXPECT_EQ(create_calls[1].flags, static_cast<DWORD>(CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT));
  EXPECT_EQ(create_calls[1].startup_flags, static_cast<DWORD>(STARTF_USESTDHANDLES));
}

// Each case must be refused before CreateProcessW is ever called, by both start and run. Batch and
// command scripts are refused whether named directly, by full path in another case, or with
// trailing dots and spaces that the system strips from file names.
TEST(WindowsProcessLauncher, RefusesWhatItCannotStartSafely) {
  ToolFolder tools;
  WindowsProcessLauncher launcher(tools.path().wstring(), {&recording_create_process});
  const std::string folder = from_wide(tools.path().wstring());
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"batch file by name", "tool.bat", {}},
      {"command script by name", "script.cmd", {}},
      {"batch file by full path", folder + "\\TOOL.BAT", {}},
      {"batch file behind a trailing dot", "tool.bat.", {}},
      {"batch file behind trailing dots and spaces", folder + "\\tool.bat. . ", {}},
      {"relative path", "bin\\tool", {}},
      {"parent folder", "..\\tool", {}},
      {"drive-relative path", "C:tool", {}},
      {"empty name", "", {}},
      {"not on the search path", "missing", {}},
      {"a folder, not a file", "folder.exe", {}},
      {"NUL in an argument", "tool", {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    create_calls.clear();
    EXPECT_FALSE(launcher.start(c.program, c.arguments)) << c.what;
    EXPECT_FALSE(launcher.run(c.program, c.arguments)) << c.what;
    EXPECT_TRUE(create_calls.empty()) << c.what;
  }
}

TEST(WindowsOpeners, FoldersAndWebAddressesGoToExplorerInTheWindowsFolder) {
  wchar_t windows[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  ASSERT_GT(length, 0u);
  // The expected path comes from the system Windows folder, not from any search.
  const std::string explorer = from_wide(std::wstring(windows, length) + L"\\explorer.exe");
  EXPECT_EQ(from_wide(system_explorer_path()), explorer);

  test::RecordingLauncher launcher;
  // A folder holding a space and a non-ASCII letter must reach explorer as one unchanged argument.
  ASSERT_TRUE(open_folder(launcher, fs::path(L"C:\\Users\\\u00c5sa\\Harrowmark 2")));
  ASSERT_TRUE(open_url(launcher, "https://iplists.firehol.org/"));
  ASSERT_TRUE(open_url(launcher, "HTTP://example.org/a?b=c,d"));
  EXPECT_EQ(launcher.started, (std::vector<std::vector<std::string>>{
                                  {explorer, "C:\\Users\\\u00c5sa\\Harrowmark 2"},
                                  {explorer, "https://iplists.firehol.org/"},
                                  {explorer, "HTTP://example.org/a?b=c,d"},
                              }));
}

// An explorer.exe planted in a folder of the program search path is never the one started.
TEST(WindowsOpeners, ExplorerIsStartedByItsFullPathWhateverTheSearchPathHolds) {
  ToolFolder tools;
  std::ofstream(tools.path() / L"explorer.exe") << "x";
  WindowsProcessLauncher launcher(tools.path().wstring(), {&recording_create_process});
  create_calls.clear();
  (void)open_folder(launcher, fs::path(L"C:\\data"));
  ASSERT_EQ(create_calls.size(), 1u);
  EXPECT_EQ(create_calls[0].application, system_explorer_path());
  // C:\data needs no quotes, so it follows the quoted explorer path as it is.
  EXPECT_EQ(create_calls[0].command_line, L"\"" + system_explorer_path() + L"\" C:\\data");
  EXPECT_EQ(create_calls[0].flags, static_cast<DWORD>(CREATE_NO_WINDOW));
}

TEST(WindowsOpeners, OnlyWebAddressesAreOpened) {
  test::RecordingLauncher launcher;
  // Refused: local paths and file: URLs, bare names, addresses holding quotes, commas, spaces or
  // newlines, an empty string, and schemes other than http and https.
  for (const char* url : {"C:\\Windows\\System32\\calc.exe", "file:///C:/Windows/System32/calc.exe", "calc",
                          "https://x.org/\",/root,\"C:\\evil.exe", "https://x.org/a b", "https://x.org/\n", "",
                          "javascript:alert(1)", "httpx://x.org/"})
    EXPECT_FALSE(open_url(launcher, url)) << url;
  EXPECT_TRUE(launcher.started.empty());
}

}  // namespace
}  // namespace hm
