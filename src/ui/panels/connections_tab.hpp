#pragma once
// The "Connections" tab: the live connection table.
#include "app/firewall_app.hpp"

namespace hm {

void draw_connections_tab(FirewallApp& app);

}  // namespace hm
