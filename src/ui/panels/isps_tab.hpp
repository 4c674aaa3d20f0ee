#pragma once
// The "ISPs" tab: threat lists and blocked AS numbers.
#include "app/firewall_app.hpp"

namespace hm {

void draw_isps_tab(FirewallApp& app);

}  // namespace hm
