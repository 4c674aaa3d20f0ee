#pragma once
// What the world map does to the application: blocking or unblocking a country with undo,
// and selecting a country.
#include <optional>
#include <string_view>

#include "app/firewall_app.hpp"

namespace hm {

// Blocks the country when it is not blocked (exact code), else unblocks it: an undo snapshot
// first ("Undo block" / "Undo unblock"), the rule set changed and saved, an apply sent, and the
// change toast "Blocked {} ({} filters)" (the filters in force before this change,
// `country_blocked_toast`) or "Unblocked {}".
void toggle_country_with_undo(FirewallApp& app, std::string_view code);

// Selects the country. The first selection of a run leaves a tab that cannot show a country's
// traffic (Blocked, ISPs, Watch & Alerts) for Connections.
void select_country(FirewallApp& app, std::string_view code);

// A primary click on the map: on the selected country it deselects, on another country it
// selects that one, on no country it deselects.
void click_map_country(FirewallApp& app, const std::optional<std::string>& hovered);

}  // namespace hm
