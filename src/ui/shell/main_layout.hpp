#pragma once
// The fixed layout of the main window: the top bar, the bottom status bar, the side panel on
// the right edge and the central panel with the map, each a toolkit window placed every frame.
#include "app/firewall_app.hpp"
#include "ui/cached_layer.hpp"

namespace hm {

inline constexpr float SIDE_PANEL_MIN_WIDTH = 320;
inline constexpr float CENTRAL_PANEL_MARGIN = 8;

// `country_layer`: the map's countries as the window keeps them.
void draw_main_layout(FirewallApp& app, CachedLayer& country_layer);

}  // namespace hm
