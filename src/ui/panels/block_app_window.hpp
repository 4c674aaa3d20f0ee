#pragma once
// The "Block app (no internet)" window.
#include "app/firewall_app.hpp"

namespace hm {

void show_block_app_window(FirewallApp& app);

}  // namespace hm
