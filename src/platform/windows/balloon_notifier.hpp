#pragma once
// Notices as notification-area balloons. Each notice gets a thread of its own with a window that
// is never shown and a temporary icon (the system's standard application icon, tip "Harrowmark")
// that carries the balloon for its lifetime and is then removed, so several notices can show at
// once and none waits for the one before it. Independent of the program's own tray icon.
#include <chrono>
#include <memory>

#include <windows.h>

#include "platform/desktop_notifier.hpp"
#include "platform/windows/shell_calls.hpp"

namespace hm {

inline constexpr UINT BALLOON_ICON_ID = 1;
inline constexpr UINT BALLOON_TIMEOUT_MS = 5000;
inline constexpr std::chrono::milliseconds BALLOON_LIFETIME{6000};
inline constexpr const wchar_t* BALLOON_WINDOW_CLASS = L"HarrowmarkToast";

std::unique_ptr<DesktopNotifier> make_balloon_notifier();

// The same over other shell calls, with each temporary icon kept for `lifetime`; `calls` must
// outlive every balloon and be usable from several threads at once.
std::unique_ptr<DesktopNotifier> make_balloon_notifier(ShellCalls& calls, std::chrono::milliseconds lifetime);

}  // namespace hm
