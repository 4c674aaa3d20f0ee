#pragma once
// The shell and menu calls behind the notification-area icon, as one small interface: the
// product hands them straight to the system, tests record the exact records and flags.
#include <windows.h>
#include <shellapi.h>

namespace hm {

// IDI_APPLICATION, spelt for the wide-character calls whatever the build's UNICODE setting.
inline const wchar_t* const STANDARD_APPLICATION_ICON = MAKEINTRESOURCEW(32512);

class ShellCalls {
 public:
  virtual ~ShellCalls() = default;
  // Shell_NotifyIconW.
  virtual bool notify_icon(DWORD message, NOTIFYICONDATAW& data) = 0;
  virtual HMENU create_popup_menu() = 0;
  virtual bool append_menu(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text) = 0;
  virtual bool set_foreground_window(HWND window) = 0;
  // TrackPopupMenu; with TPM_RETURNCMD, the chosen item's id or 0.
  virtual int track_popup_menu(HMENU menu, UINT flags, int x, int y, HWND owner) = 0;
  virtual bool post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
  virtual bool destroy_menu(HMENU menu) = 0;
  virtual POINT cursor_position() = 0;
};

// The system's own calls; one object for the whole process, safe from any thread.
ShellCalls& system_shell_calls();

}  // namespace hm
