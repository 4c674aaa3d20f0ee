// The end of the Windows session, heard by the program's own hidden window whatever became of the
// tray icon: the exit work is started before the window answers, and the answer waits for it.
#include "platform/windows/session_end_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "window_system.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;

// Sent as the system sends it, with a time limit of its own so a window that never answers
// fails the test rather than hanging it.
LRESULT send(HWND window, UINT message, WPARAM wparam, LPARAM lparam, std::chrono::milliseconds* took = nullptr) {
  DWORD_PTR result = 0;
  const auto start = std::chrono::steady_clock::now();
  const LRESULT sent = SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL, 60'000, &result);
  if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_NE(sent, 0) << "no answer to message " << message << ": " << GetLastError();
  return static_cast<LRESULT>(result);
}

TEST(SessionEndWindow, TheEndOfTheSessionStartsTheExitWorkOnceAndTheAnswerWaitsForIt) {
  HM_NEEDS_WINDOWS();
  std::atomic<int> ends{0};
  const std::chrono::milliseconds hold = 300ms;
  HWND window = start_session_end_window([&] { ++ends; }, hold);
  ASSERT_NE(window, nullptr) << GetLastError();
  // A top-level window of its own class, never shown: the system asks such windows.
  wchar_t name[64] = {};
  ASSERT_GT(GetClassNameW(window, name, 64), 0);
  EXPECT_STREQ(name, SESSION_END_WINDOW_CLASS);
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
  EXPECT_FALSE(IsWindowVisible(window));

  EXPECT_EQ(send(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(ends.load(), 0) << "asking is not ending";
  // Another program refused: the session goes on.
  send(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(ends.load(), 0);

  std::chrono::milliseconds took{};
  send(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, &took);
  EXPECT_EQ(ends.load(), 1) << "the exit work had not started when the window answered";
  EXPECT_GE(took, hold - 50ms) << "the answer did not wait for the exit work";
  send(window, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(ends.load(), 1);
  PostMessageW(window, WM_CLOSE, 0, 0);
}

}  // namespace
}  // namespace hm
