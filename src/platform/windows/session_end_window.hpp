#pragma once
// The end of the Windows session as the program hears it: a window of its own that is never
// shown, on a thread of its own. Every top-level window is asked WM_QUERYENDSESSION and told
// WM_ENDSESSION, and the system ends the process once its windows have answered the latter; so
// the program's exit work starts, and is given its time, whether or not the tray icon (whose
// window hears the same) could be added. The window toolkit's own window answers at once.
#include <windows.h>

#include <chrono>
#include <functional>

namespace hm {

inline constexpr const wchar_t* SESSION_END_WINDOW_CLASS = L"HarrowmarkSessionEnd";
// How long the answer to WM_ENDSESSION waits for the exit work, which ends the process when
// done: within the 20 s the system gives a program before it ends it anyway.
inline constexpr std::chrono::milliseconds SESSION_END_HOLD{18'000};

// Starts the window's thread and returns the window once it is made, or null when it cannot be.
// The window agrees that the session may end; when it does end, `on_end` runs (once) on the
// window's thread and the answer waits `hold` for the process to end.
HWND start_session_end_window(std::function<void()> on_end, std::chrono::milliseconds hold);

}  // namespace hm
