/*
 * Tests WindowsProcessInfo by handing it a table of scripted system calls that act out a process
 * from the global `script` and record their arguments in the global `seen`. `scripted` resets
 * `seen`, installs a new script and builds the object, so each case must go through it before
 * calling image_path or start_time. The table cases cover failed opens, buffer growth, query
 * failures, text conversion and handle closing. The last two tests use the real system calls,
 * against this process and against a process id that cannot exist.
 */
#include "platform/windows/windows_process_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/wide_text.hpp"

namespace hm {
namespace {

// A process as the scripted calls play it.
struct Script {
  // The handle the scripted open returns; nullptr or INVALID_HANDLE_VALUE act out a failed open,
  // and query_image_name and close_handle check that they are handed this same value.
  HANDLE open_answer = reinterpret_cast<HANDLE>(0x44);
  DWORD open_error = NO_ERROR;
  std::wstring path = L"C:\\Program Files\\App\\app.exe";
  bool query_fails = false;
  DWORD query_error = ERROR_GEN_FAILURE;
  // When set, the query reports success with a length of zero, which image_path is expected to
  // treat as Unreadable.
  bool query_gives_no_length = false;
  // STILL_ACTIVE means the process still runs; with an exit code of 0 a failed query is expected
  // to come back as NoProcess instead of Unreadable.
  DWORD exit_code = STILL_ACTIVE;
  bool times_fail = false;
  // High part 0x01234567, low part 0x89ABCDEF, so start_time must combine them into
  // 0x0123456789ABCDEF.
  FILETIME creation{0x89ABCDEF, 0x01234567};
};
Script script;

// One entry per call of each fake, so tests can count opens and queries; last_error is what the
// fake last_error returns, since the fakes never set the thread's real error.
struct Seen {
  std::vector<DWORD> open_access;
  std::vector<BOOL> open_inherit;
  std::vector<DWORD> open_pid;
  std::vector<DWORD> query_flags;
  std::vector<DWORD> query_sizes;
  int closed = 0;
  DWORD last_error = NO_ERROR;
};
Seen seen;

HANDLE WINAPI open_process(DWORD access, BOOL inherit, DWORD pid) {
  seen.open_access.push_back(access);
  seen.open_inherit.push_back(inherit);
  seen.open_pid.push_back(pid);
  seen.last_error = script.open_error;
  return script.open_answer;
}
// The incoming *size counts wide characters including room for the NUL. For a 3000-character path,
// a size of 1024 or 2048 fails with ERROR_INSUFFICIENT_BUFFER and 4096 succeeds, and *size then
// holds 3000.
BOOL WINAPI query_image_name(HANDLE process, DWORD flags, LPWSTR name, PDWORD size) {
  EXPECT_EQ(process, script.open_answer);
  seen.query_flags.push_back(flags);
  seen.query_sizes.push_back(*size);
  if (script.query_fails) {
    seen.last_error = script.query_error;
    return FALSE;
  }
  if (script.query_gives_no_length) {
    *size = 0;
    return TRUE;
  }
  // As the system does: the length without the terminating NUL, which must fit as well.
  if (*size <= script.path.size()) {
    seen.last_error = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  script.path.copy(name, script.path.size());
  name[script.path.size()] = L'\0';
  *size = static_cast<DWORD>(script.path.size());
  return TRUE;
}
// Fails without setting last_error; start_time is only expected to answer nullopt.
BOOL WINAPI process_times(HANDLE, LPFILETIME creation, LPFILETIME, LPFILETIME, LPFILETIME) {
  if (script.times_fail) return FALSE;
  *creation = script.creation;
  return TRUE;
}
BOOL WINAPI exit_code(HANDLE, LPDWORD code) {
  *code = script.exit_code;
  return TRUE;
}
BOOL WINAPI close_handle(HANDLE handle) {
  EXPECT_EQ(handle, script.open_answer);
  ++seen.closed;
  return TRUE;
}
DWORD WINAPI last_error() { return seen.last_error; }

// Resetting `seen` here makes the per-case counts start at zero; the six pointers are passed in
// the order the WindowsProcessInfo table expects them.
WindowsProcessInfo scripted(Script s) {
  script = std::move(s);
  seen = Seen{};
  return WindowsProcessInfo({&open_process, &query_image_name, &process_times, &exit_code, &close_handle, &last_error});
}

TEST(WindowsProcessInfo, ImagePathAnswers) {
  const std::wstring long_path = L"\\\\?\\C:\\" + std::wstring(5000, L'd') + L"\\long.exe";
  struct Case {
    const char* what;
    Script script;
    std::expected<std::string, ImagePathError> expected;
    int closes;
  };
  // closes is 0 where the open failed and 1 otherwise: a handle that was opened must be closed
  // exactly once, on success and on every failure path.
  const Case cases[] = {
      {"a path", {}, "C:\\Program Files\\App\\app.exe", 1},
      {"not allowed to open", {.open_answer = nullptr, .open_error = ERROR_ACCESS_DENIED},
       std::unexpected(ImagePathError::NoProcess), 0},
      {"no such process", {.open_answer = nullptr, .open_error = ERROR_INVALID_PARAMETER},
       std::unexpected(ImagePathError::NoProcess), 0},
      {"invalid handle", {.open_answer = INVALID_HANDLE_VALUE}, std::unexpected(ImagePathError::NoProcess), 0},
      {"a path longer than the first buffer", {.path = long_path}, from_wide(long_path), 1},
      {"query fails while the process runs", {.query_fails = true}, std::unexpected(ImagePathError::Unreadable), 1},
      {"query fails after the process ended", {.query_fails = true, .exit_code = 0},
       std::unexpected(ImagePathError::NoProcess), 1},
      {"query gives no length", {.query_gives_no_length = true}, std::unexpected(ImagePathError::Unreadable), 1},
      {"an unpaired surrogate", {.path = std::wstring(L"C:\\a") + wchar_t(0xD800) + L"b.exe"}, "C:\\a\uFFFDb.exe", 1},
      {"characters beyond ASCII", {.path = L"C:\\\u00fcber\\\U0001F600.exe"},
       "C:\\\u00fcber\\\U0001F600.exe", 1},
  };
  for (const Case& c : cases) {
    WindowsProcessInfo info = scripted(c.script);
    EXPECT_EQ(info.image_path(1234), c.expected) << c.what;
    ASSERT_EQ(seen.open_pid.size(), 1u) << c.what;
    EXPECT_EQ(seen.open_pid[0], 1234u) << c.what;
    // Only the limited query right is asked for, and the handle is never inheritable.
    EXPECT_EQ(seen.open_access[0], static_cast<DWORD>(PROCESS_QUERY_LIMITED_INFORMATION)) << c.what;
    EXPECT_EQ(seen.open_inherit[0], FALSE) << c.what;
    EXPECT_EQ(seen.closed, c.closes) << c.what;
    // Flags 0 asks for the Win32 path form rather than the native device form.
    for (DWORD flags : seen.query_flags) EXPECT_EQ(flags, 0u) << c.what;
  }
}

TEST(WindowsProcessInfo, LongPathBufferGrowsByDoubling) {
  // A 3000-character path needs three tries: 1024 and 2048 are too small, 4096 fits.
  WindowsProcessInfo info = scripted({.path = std::wstring(3000, L'x')});
  ASSERT_TRUE(info.image_path(8));
  EXPECT_EQ(seen.query_sizes, (std::vector<DWORD>{1024, 2048, 4096}));
}

TEST(WindowsProcessInfo, AnEndlesslyGrowingAnswerStopsAsUnreadable) {
  // A 131072-character path never fits. Doubling from 1024 gives 1024, 2048, …, 65536, and the
  // growth must stop there with Unreadable instead of looping.
  WindowsProcessInfo info = scripted({.path = std::wstring(1 << 17, L'x')});
  EXPECT_EQ(info.image_path(8), std::unexpected(ImagePathError::Unreadable));
  EXPECT_EQ(seen.query_sizes.back(), DWORD{1} << 16);
}

TEST(WindowsProcessInfo, StartTimeIsTheCreationFileTime) {
  WindowsProcessInfo info = scripted({});
  EXPECT_EQ(info.start_time(77), 0x0123456789ABCDEFull);
  EXPECT_EQ(seen.open_pid, std::vector<DWORD>{77});
  EXPECT_EQ(seen.open_access[0], static_cast<DWORD>(PROCESS_QUERY_LIMITED_INFORMATION));
  EXPECT_EQ(seen.closed, 1);

  // Assigning a new scripted object resets `seen`; the handle must still be closed once although
  // the times query failed.
  info = scripted({.times_fail = true});
  EXPECT_EQ(info.start_time(77), std::nullopt);
  EXPECT_EQ(seen.closed, 1);

  // A failed open leaves nothing to close.
  info = scripted({.open_answer = nullptr});
  EXPECT_EQ(info.start_time(77), std::nullopt);
  EXPECT_EQ(seen.closed, 0);
}

// 32768 wide characters holds any long path; the string is cut to the length the call returns.
std::wstring own_module_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

TEST(WindowsProcessInfo, RealAnswersForThisProcess) {
  WindowsProcessInfo info;
  auto path = info.image_path(GetCurrentProcessId());
  ASSERT_TRUE(path) << static_cast<int>(path.error());
  EXPECT_EQ(to_wide(*path), own_module_path());

  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
  // FILETIME split into two 32-bit halves, joined high-then-low, as start_time is expected to do.
  const std::uint64_t expected = static_cast<std::uint64_t>(creation.dwHighDateTime) << 32 | creation.dwLowDateTime;
  EXPECT_NE(expected, 0u);
  EXPECT_EQ(info.start_time(GetCurrentProcessId()), expected);
}

TEST(WindowsProcessInfo, RealAnswersForAProcessThatIsNotThere) {
  // Far above any process id the system hands out.
  constexpr std::uint32_t NO_PID = 0x7FFFFFF1;
  WindowsProcessInfo info;
  // A missing process must answer NoProcess and nullopt, not Unreadable or an error.
  EXPECT_EQ(info.image_path(NO_PID), std::unexpected(ImagePathError::NoProcess));
  EXPECT_EQ(info.start_time(NO_PID), std::nullopt);
}

}  // namespace
}  // namespace hm
