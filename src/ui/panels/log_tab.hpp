#pragma once
// The "Log" tab: recent connection events and the CSV export.
#include "app/firewall_app.hpp"

namespace hm {

void draw_log_tab(FirewallApp& app);

}  // namespace hm
