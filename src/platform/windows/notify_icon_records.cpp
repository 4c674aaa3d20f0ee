/*
 * Builds the NOTIFYICONDATAW records for each Shell_NotifyIconW request. Each builder starts from
 * one zeroed base holding the size, window and id, which together name the icon, and then sets
 * only the flags and fields its own request reads.
 */
#include "platform/windows/notify_icon_records.hpp"

#include "platform/windows/shell_text.hpp"

namespace hm {

namespace {

// cbSize tells the shell which layout of the record it was handed, and the window and id pick out
// the icon that a later request acts on.
NOTIFYICONDATAW identity(HWND window, UINT id) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = id;
  return data;
}

}  // namespace

NOTIFYICONDATAW notify_icon_add(HWND window, UINT id, UINT callback_message, HICON icon, std::string_view tip) {
  NOTIFYICONDATAW data = identity(window, id);
  data.uFlags = NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = callback_message;
  // Without NIF_ICON the shell leaves the icon out, so a null handle is never offered to it as an
  // icon.
  if (icon != nullptr) {
    data.uFlags |= NIF_ICON;
    data.hIcon = icon;
  }
  copy_to_field(data.szTip, tip);
  return data;
}

NOTIFYICONDATAW notify_icon_version_4(HWND window, UINT id) {
  NOTIFYICONDATAW data = identity(window, id);
  data.uVersion = NOTIFYICON_VERSION_4;
  return data;
}

NOTIFYICONDATAW notify_icon_balloon(HWND window, UINT id, std::string_view title, std::string_view text,
                                    UINT timeout_ms) {
  NOTIFYICONDATAW data = identity(window, id);
  data.uFlags = NIF_INFO;
  copy_to_field(data.szInfoTitle, title);
  copy_to_field(data.szInfo, text);
  data.uTimeout = timeout_ms;
  data.dwInfoFlags = NIIF_INFO;
  return data;
}

// Deletion needs only the identity, so no flags are set.
NOTIFYICONDATAW notify_icon_delete(HWND window, UINT id) { return identity(window, id); }

}  // namespace hm
