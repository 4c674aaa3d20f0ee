#pragma once
// The notification-area icon through Shell_NotifyIconW: a window that is never shown, owned by
// the tray thread, receives the icon's messages in that thread's message loop. The icon speaks
// NOTIFYICON_VERSION_4: a primary click or Enter on the icon reports it activated, a right click
// or the context-menu key opens the menu. When Explorer restarts, the icon is added again. The
// window's quit request takes the icon away before it returns. The end of the desktop session
// (WM_ENDSESSION, which every top-level window hears) is reported before the window answers it.
#include <cstdint>
#include <memory>
#include <span>

#include <windows.h>

#include "platform/tray_host.hpp"
#include "platform/windows/shell_calls.hpp"

namespace hm {

inline constexpr UINT TRAY_ICON_ID = 1;
inline constexpr UINT TRAY_CALLBACK_MSG = WM_APP + 1;
inline constexpr UINT TRAY_QUIT_MSG = WM_APP + 2;
inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"HarrowmarkTray";

// `rgba`: width x height pixels, 8-bit red, green, blue and straight alpha, rows top to bottom,
// scaled to the system's small-icon size. An image whose size does not match (or an empty one)
// gives the system's standard application icon.
std::unique_ptr<TrayHost> make_shell_tray_host(int width, int height, std::span<const std::uint8_t> rgba);

// The same over other shell and menu calls; `calls` must outlive the host.
std::unique_ptr<TrayHost> make_shell_tray_host(int width, int height, std::span<const std::uint8_t> rgba,
                                               ShellCalls& calls);

}  // namespace hm
