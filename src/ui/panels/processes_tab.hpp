#pragma once
// The "Processes" tab.
#include "app/firewall_app.hpp"

namespace hm {

void draw_processes_tab(FirewallApp& app);

}  // namespace hm
