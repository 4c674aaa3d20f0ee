#pragma once
// The top bar: the title, the protection status, the rule counts and the toolbar.
#include "app/firewall_app.hpp"

namespace hm {

void top_panel_contents(FirewallApp& app);

}  // namespace hm
