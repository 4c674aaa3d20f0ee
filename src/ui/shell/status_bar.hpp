#pragma once
// The bottom status bar: live counters, the table build, the log file and "Reset view".
#include "app/firewall_app.hpp"

namespace hm {

void status_panel_contents(FirewallApp& app);

}  // namespace hm
