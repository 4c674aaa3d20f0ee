#pragma once
// The "About Harrowmark" window.
#include "app/firewall_app.hpp"

namespace hm {

void show_about_window(FirewallApp& app);

}  // namespace hm
