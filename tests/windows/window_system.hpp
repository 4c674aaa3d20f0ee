#pragma once
// What tests that make windows wait for before they start. Under Wine the first window of a
// process needs Wine's desktop process, which the process starts when none runs and waits for
// only about ten seconds: on a loaded machine that is often too short, and the window is then
// refused although the display is there. A test waits for a window of its own, and for the
// notification area where it needs one, with a deadline fit for a heavily loaded machine; it
// fails when none comes while a display is there, and is skipped only under Wine without one.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "../support/under_wine.hpp"

namespace hm::test {

// Far beyond what Wine's desktop takes to start at a load of 40, and within a test's time limit.
inline constexpr std::chrono::seconds WINDOW_SYSTEM_DEADLINE{180};

// Whether Wine has an X display to make windows on (Windows always has its desktop).
inline bool wine_has_display() {
  return GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) != 0 ||
         GetEnvironmentVariableW(L"WAYLAND_DISPLAY", nullptr, 0) != 0;
}

// Polls `ready` until it holds or the deadline passes.
template <class Ready>
bool wait_for_window_system(Ready&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + WINDOW_SYSTEM_DEADLINE;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(200);
  }
}

// A top-level window can be made in this process (one is made and destroyed).
inline ::testing::AssertionResult windows_can_be_made() {
  DWORD error = 0;
  const bool made = wait_for_window_system([&] {
    HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) {
      error = GetLastError();
      return false;
    }
    DestroyWindow(window);
    return true;
  });
  if (made) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no window could be made within " << WINDOW_SYSTEM_DEADLINE.count()
                                       << " s although a display is there (last error " << error << ")";
}

// The notification area (the taskbar window) exists, so that icons added to it are taken.
inline ::testing::AssertionResult notification_area_there() {
  if (wait_for_window_system([] { return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no taskbar within " << WINDOW_SYSTEM_DEADLINE.count()
                                       << " s although a display is there";
}

}  // namespace hm::test

// At the start of a test that makes windows: skipped under Wine without a display, else failed
// when no window can be made in time.
#define HM_NEEDS_WINDOWS()                                                           \
  do {                                                                               \
    if (::hm::test::running_under_wine() && !::hm::test::wine_has_display())         \
      GTEST_SKIP() << "Wine makes no window without an X display";                   \
    ASSERT_TRUE(::hm::test::windows_can_be_made());                                  \
  } while (0)

// As HM_NEEDS_WINDOWS, and the notification area is there too.
#define HM_NEEDS_NOTIFICATION_AREA()                                                 \
  do {                                                                               \
    HM_NEEDS_WINDOWS();                                                              \
    ASSERT_TRUE(::hm::test::notification_area_there());                              \
  } while (0)
