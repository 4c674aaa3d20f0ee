#include "platform/windows/session_end_window.hpp"

#include <memory>
#include <utility>

#include "platform/windows/hidden_window.hpp"

namespace hm {

namespace {

struct SessionEnd {
  std::function<void()> on_end;
  std::chrono::milliseconds hold;
  bool told = false;
};

// Holds the answer for `hold`, still answering what other threads send meanwhile (the window
// toolkit's teardown may send to every window of the process), so the exit work never waits on
// this window.
void hold_answer(std::chrono::milliseconds hold) {
  const auto deadline = std::chrono::steady_clock::now() + hold;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left), QS_SENDMESSAGE, 0);
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

LRESULT CALLBACK session_end_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<SessionEnd*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (state == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  // The program keeps nothing that would make the session wait.
  if (message == WM_QUERYENDSESSION) return TRUE;
  // FALSE: another program stopped the end, and the session goes on.
  if (message == WM_ENDSESSION) {
    if (wparam != FALSE && !state->told) {
      state->told = true;
      state->on_end();
      // The exit work runs on the program's own thread and ends the process when it is done;
      // returning earlier would let the system end it half-way.
      hold_answer(state->hold);
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

// Hidden but top-level: a message-only window would not hear the session's end.
HWND start_session_end_window(std::function<void()> on_end, std::chrono::milliseconds hold) {
  return start_hidden_window("session end window", SESSION_END_WINDOW_CLASS, session_end_procedure,
                             std::make_shared<SessionEnd>(SessionEnd{std::move(on_end), hold}));
}

}  // namespace hm
