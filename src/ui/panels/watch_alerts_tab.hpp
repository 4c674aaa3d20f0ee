#pragma once
// The "Watch & Alerts" tab: the baseline, the alerts and the watch list.
#include "app/firewall_app.hpp"

namespace hm {

void draw_watch_alerts_tab(FirewallApp& app);

}  // namespace hm
