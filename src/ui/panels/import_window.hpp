#pragma once
// The "Import blocklist" window: merge or replace with the rule set of a chosen file.
#include "app/firewall_app.hpp"

namespace hm {

void show_import_window(FirewallApp& app);

}  // namespace hm
