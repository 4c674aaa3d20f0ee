#pragma once
// What the window says of rules whose program is not on disk yet (their filters wait for it, see
// wfp/missing_programs.hpp): a note in the rule's row, and the status line, until it is there.
#include <span>
#include <string>
#include <string_view>

#include "app/firewall_app.hpp"

namespace hm {

inline constexpr std::string_view MISSING_PROGRAM_NOTE = "· program not found";
inline constexpr std::string_view MISSING_PROGRAM_HOVER =
    "Nothing is at this path yet: the rule takes effect once the program is there.";

// Whether the rule for `path` waits for its program.
bool program_missing(const FirewallApp& app, std::string_view path);

// "Program not found: {} (its rule takes effect once it is there)", or for more than one
// "Programs not found: {} and {} more (their rules take effect once they are there)"; empty for
// none.
std::string missing_programs_line(std::span<const std::string> paths);

// Takes in the worker's list when it changed: the status line says what rules wait for, and
// that line goes once none does (a later message replaces it as usual).
void show_missing_programs(FirewallApp& app);

}  // namespace hm
