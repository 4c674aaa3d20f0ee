#pragma once
// The watch list at the top of the "Watch & Alerts" tab: its header with the add buttons and
// one card per watch entry, and what their controls asked for.
#include "app/firewall_app.hpp"

namespace hm {

void draw_watch_list(FirewallApp& app);

}  // namespace hm
