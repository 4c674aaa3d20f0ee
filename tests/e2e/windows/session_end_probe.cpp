// Ends the Windows session for one program as the system does, but for its tray: finds the
// program by its session-end window, asks each of its top-level windows WM_QUERYENDSESSION, then
// tells each WM_ENDSESSION, leaving out the tray's window (as when the icon could not be added
// and that window is gone). Prints one line per window and answer. Ends with 0 when the program
// was found and agreed, 1 when it was not found in a minute, 2 when a window refused.
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

struct Found {
  HWND window;
  wchar_t name[64];  // its class, read before the window may go with its process
};

struct Search {
  DWORD process = 0;
  std::vector<Found> windows;
};

BOOL CALLBACK collect(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  Found found{window, {}};
  GetClassNameW(window, found.name, 64);
  if (process == search->process && lstrcmpW(found.name, L"HarrowmarkTray") != 0) search->windows.push_back(found);
  return TRUE;
}

}  // namespace

int main() {
  HWND own = nullptr;
  for (int i = 0; i < 1200 && own == nullptr; ++i) {
    own = FindWindowW(L"HarrowmarkSessionEnd", nullptr);
    if (own == nullptr) Sleep(50);
  }
  if (own == nullptr) {
    std::puts("no session-end window");
    return 1;
  }
  Search search;
  GetWindowThreadProcessId(own, &search.process);
  EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
  int code = 0;
  for (const Found& found : search.windows) {
    DWORD_PTR answer = 0;
    const LRESULT sent =
        SendMessageTimeoutW(found.window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer);
    std::printf("%ls query: %s\n", found.name, sent == 0 ? "no answer" : answer ? "agreed" : "refused");
    if (sent != 0 && answer == 0) code = 2;
  }
  if (code != 0) return code;
  // Each window in turn, as the system tells them; the process may end while one holds its
  // answer, which then never comes.
  for (const Found& found : search.windows) {
    DWORD_PTR answer = 0;
    const LRESULT sent =
        SendMessageTimeoutW(found.window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 25'000, &answer);
    std::printf("%ls end: %s\n", found.name, sent == 0 ? "no answer" : "answered");
  }
  std::fflush(stdout);
  return code;
}
