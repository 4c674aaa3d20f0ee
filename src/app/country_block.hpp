#pragma once
// Blocking a country from a connection row.
#include <string>

#include "app/firewall_app.hpp"

namespace hm {

// Offers undo ("Undo block {name}"), adds the country unless it is blocked already, applies
// the rules and shows "Blocked {name} ({} filters)" with the filters in force before the change
// (`country_blocked_toast`).
// The name is the map's name of the country, or the code itself when the map has none.
void block_country_with_undo(FirewallApp& app, const std::string& code);

}  // namespace hm
