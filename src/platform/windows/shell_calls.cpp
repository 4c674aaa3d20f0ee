/*
 * Implements the shell and menu interface by passing each call straight to the matching Windows
 * function. Each call turns its BOOL result into a bool, and one object serves the whole process.
 */
#include "platform/windows/shell_calls.hpp"

namespace hm {

namespace {

class SystemShellCalls final : public ShellCalls {
 public:
  bool notify_icon(DWORD message, NOTIFYICONDATAW& data) override { return Shell_NotifyIconW(message, &data) != FALSE; }
  HMENU create_popup_menu() override { return CreatePopupMenu(); }
  bool append_menu(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text) override {
    return AppendMenuW(menu, flags, id, text) != FALSE;
  }
  bool set_foreground_window(HWND window) override { return SetForegroundWindow(window) != FALSE; }
  int track_popup_menu(HMENU menu, UINT flags, int x, int y, HWND owner) override {
    // TrackPopupMenu is declared to return BOOL, but with TPM_RETURNCMD it returns the chosen
    // item's id, so the value is cast to an int rather than compared with FALSE.
    return static_cast<int>(TrackPopupMenu(menu, flags, x, y, 0, owner, nullptr));
  }
  bool post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override {
    return PostMessageW(window, message, wparam, lparam) != FALSE;
  }
  bool destroy_menu(HMENU menu) override { return DestroyMenu(menu) != FALSE; }
  POINT cursor_position() override {
    POINT at{};
    // If GetCursorPos fails, the point stays at its zero initial value (0, 0).
    GetCursorPos(&at);
    return at;
  }
};

}  // namespace

// The function-local static is built once, on the first call, and the language makes racing first
// calls wait for that one construction.
ShellCalls& system_shell_calls() {
  static SystemShellCalls calls;
  return calls;
}

}  // namespace hm
