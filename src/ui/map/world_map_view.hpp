#pragma once
// The world map of the central panel.
#include <chrono>

#include "app/firewall_app.hpp"
#include "ui/cached_layer.hpp"

namespace hm {

// While a pulse runs on the map, frames come this often.
inline constexpr std::chrono::milliseconds MAP_ANIMATION_REPAINT_MS{16};

// Draws the map over the whole content area of the current window: countries (kept in
// `country_layer` between frames), traffic, legend and cards, with wheel zoom, drag pan, click
// selection and the context menu.
void draw_world_map(FirewallApp& app, CachedLayer& country_layer);

// The status bar's "Reset view" button: puts the view back to its start.
void reset_view_button(MapView& view);

}  // namespace hm
