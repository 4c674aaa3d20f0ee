#pragma once
// The NOTIFYICONDATAW records handed to Shell_NotifyIconW, one builder per request. Texts are
// cut to their fields (tip 127, balloon title 63, balloon text 255 UTF-16 units, plus the
// terminating zero) without splitting a character.
#include <string_view>

#include <windows.h>
#include <shellapi.h>

namespace hm {

// NIM_ADD: the callback message, the icon (left out when there is none) and the tip.
NOTIFYICONDATAW notify_icon_add(HWND window, UINT id, UINT callback_message, HICON icon, std::string_view tip);

// NIM_SETVERSION to NOTIFYICON_VERSION_4.
NOTIFYICONDATAW notify_icon_version_4(HWND window, UINT id);

// NIM_MODIFY showing an information balloon for `timeout_ms`.
NOTIFYICONDATAW notify_icon_balloon(HWND window, UINT id, std::string_view title, std::string_view text,
                                    UINT timeout_ms);

// NIM_DELETE.
NOTIFYICONDATAW notify_icon_delete(HWND window, UINT id);

}  // namespace hm
