#pragma once
// The world map of the central panel.
#include "app/firewall_app.hpp"

namespace hm {

void draw_world_map(FirewallApp& app);

}  // namespace hm
