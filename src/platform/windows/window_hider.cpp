// Windows lists the top-level windows of the desktop with their owning process, so the hider
// asks for them all and hides those of this process that show.
#include "platform/window_hider.hpp"

#include <windows.h>

#include <chrono>
#include <thread>

#include "core/threads.hpp"

namespace hm {

namespace {

BOOL CALLBACK hide_if_ours(HWND window, LPARAM own_pid) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  // Asynchronous: the window's own thread hides it when it next reads its messages, and the
  // hider never waits on a busy GUI thread.
  if (pid == static_cast<DWORD>(own_pid) && IsWindowVisible(window)) ShowWindowAsync(window, SW_HIDE);
  return TRUE;
}

}  // namespace

void run_window_hider() {
  const DWORD pid = GetCurrentProcessId();
  for (;;) {
    EnumWindows(hide_if_ours, static_cast<LPARAM>(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(HIDER_INTERVAL_MS));
  }
}

// Windows needs no readying: its window calls may come from any thread.
void start_window_hider() { start_detached_thread("window hider", run_window_hider); }

}  // namespace hm
