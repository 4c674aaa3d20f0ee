#pragma once
// While the filtering engine filters nothing (the stand-in runs: no rights to filter, or no
// engine to open), the traffic the window tells of still flows: every text that says something
// was blocked says so too. The engine may start while the window runs, so the state is read
// anew each time and never kept.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/firewall_app.hpp"

namespace hm {

// Follows a text that tells of a block.
inline constexpr std::string_view NOT_FILTERING_NOTE = " (not filtering)";

// Whether the engine filters nothing now, or not all it should (see `filters_partly_in_force`).
bool nothing_filtered(const FirewallApp& app);
// Whether some of the engine's filters are in force while it does not filter as the rules say.
bool filters_partly_in_force(const FirewallApp& app);

// `text`, with the note after it while nothing is filtered.
std::string block_text(std::string_view text, bool nothing_filtered);

// The line that keeps the reason in view: "Not filtering: {reason}. …", saying whether no
// connection is blocked or some may get through.
std::string not_filtering_line(std::string_view reason, bool partly);

// The change toast of a country just blocked: "Blocked {name} ({filters} filters)" with the
// filters in force before the change, saying that nothing is blocked while nothing is filtered
// (that connections may get through while only some filters are in force).
std::string country_blocked_toast(const FirewallApp& app, std::string_view name, std::uint32_t filters_before);

}  // namespace hm
