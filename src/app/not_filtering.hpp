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

// Whether the engine filters nothing now.
bool nothing_filtered(const FirewallApp& app);

// `text`, with the note after it while nothing is filtered.
std::string block_text(std::string_view text, bool nothing_filtered);

// The line that keeps the reason in view: "Not filtering: {reason}. …".
std::string not_filtering_line(std::string_view reason);

// The change toast of a country just blocked: "Blocked {name} ({filters} filters)" with the
// filters in force before the change, saying that nothing is blocked while nothing is filtered.
std::string country_blocked_toast(const FirewallApp& app, std::string_view name, std::uint32_t filters_before);

}  // namespace hm
