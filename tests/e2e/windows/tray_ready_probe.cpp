// A Windows program that holds the desktop open and says when its notification area is there:
// it writes "ready" once the taskbar window exists (an icon added before that is refused), or
// "no taskbar" after a minute, and then waits until it is ended.
#include <windows.h>

#include <cstdio>

int main() {
  GetDesktopWindow();  // starts the desktop process when none runs
  for (int i = 0; i < 1200 && !FindWindowW(L"Shell_TrayWnd", nullptr); ++i) Sleep(50);
  std::puts(FindWindowW(L"Shell_TrayWnd", nullptr) ? "ready" : "no taskbar");
  std::fflush(stdout);
  Sleep(INFINITE);
}
