#pragma once
// The tray icon of today's Linux desktops: a StatusNotifierItem with a com.canonical.dbusmenu
// menu on the session bus, registered with the desktop's org.kde.StatusNotifierWatcher. No
// session bus, or no watcher on it, means the icon cannot be added.
#include <cstdint>
#include <memory>
#include <span>

#include "platform/tray_host.hpp"

namespace hm {

// `rgba`: width x height pixels, 8-bit red, green, blue and alpha, rows top to bottom. An
// image whose size does not match (or an empty one) gives the desktop's standard program icon.
std::unique_ptr<TrayHost> make_sni_tray_host(int width, int height, std::span<const std::uint8_t> rgba);

}  // namespace hm
