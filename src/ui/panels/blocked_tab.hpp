#pragma once
// The "Blocked" tab: blocked countries and application rules, import and export.
#include "app/firewall_app.hpp"

namespace hm {

void draw_blocked_tab(FirewallApp& app);

}  // namespace hm
