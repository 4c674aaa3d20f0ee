#pragma once
// The world map of the central panel.
#include <chrono>

#include "app/firewall_app.hpp"

namespace hm {

// While a pulse runs on the map, frames come this often.
inline constexpr std::chrono::milliseconds MAP_ANIMATION_REPAINT_MS{16};

// Draws the map over the whole content area of the current window: countries, traffic,
// legend and cards, with wheel zoom, drag pan, click selection and the context menu.
void draw_world_map(FirewallApp& app);

// The status bar's "Reset view" button: puts the view back to its start.
void reset_view_button(MapView& view);

}  // namespace hm
