#pragma once
// The side panel: the six tabs and the body of the current one.
#include "app/firewall_app.hpp"

namespace hm {

void draw_tabs_panel(FirewallApp& app);

}  // namespace hm
