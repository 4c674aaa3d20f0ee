/*
 * Checks with real Win32 windows that the hider hides a shown window of this process and hides it
 * again when it is shown again, as well as a window made after it started. The windows belong to
 * the test thread, so pump_until dispatches that thread's messages while it polls their
 * visibility, and HM_NEEDS_WINDOWS first skips or fails the test when no window can be made.
 */
#include "platform/window_hider.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "window_system.hpp"

namespace hm {
namespace {

HWND make_window(const wchar_t* title) {
  // The class is registered only once, by the static's initializer; every later call reuses that
  // result, and a 0 there makes every call return null.
  static const ATOM window_class = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"hm-hider-test";
    return RegisterClassW(&wc);
  }();
  if (window_class == 0) return nullptr;
  return CreateWindowExW(0, L"hm-hider-test", title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// Reads this thread's messages until `done` or a deadline far beyond any hider interval: the
// hider's requests reach a window through its thread's messages.
template <class Done>
bool pump_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (done()) return true;
    // Waits at most one hider interval but wakes as soon as a message arrives, so a request is
    // dispatched soon after it is posted.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, HIDER_INTERVAL_MS, QS_ALLINPUT);
  }
  return false;
}

TEST(WindowsWindowHider, HidesEveryWindowOfThisProcessAsItShows) {
  HM_NEEDS_WINDOWS();
  HWND first = make_window(L"first");
  ASSERT_NE(first, nullptr) << GetLastError();
  ShowWindow(first, SW_SHOW);
  ASSERT_TRUE(IsWindowVisible(first));
  start_window_hider();
  EXPECT_TRUE(pump_until([&] { return !IsWindowVisible(first); }));
  // Shown again, or made later: hidden again.
  HWND second = make_window(L"second");
  ASSERT_NE(second, nullptr) << GetLastError();
  ShowWindow(second, SW_SHOW);
  // The first window is shown again after the hider has already hidden it once.
  ShowWindow(first, SW_SHOW);
  EXPECT_TRUE(pump_until([&] { return !IsWindowVisible(first) && !IsWindowVisible(second); }));
  DestroyWindow(first);
  DestroyWindow(second);
}

}  // namespace
}  // namespace hm
