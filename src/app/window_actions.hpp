#pragma once
// What the toolbar, the Settings window and the confirmation windows do to the shared state
// once they have been drawn: the worker's commands, the filter modes, allowlist mode, removing
// the program's filters and clearing the rule set.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/firewall_app.hpp"

namespace hm {

// What the Settings window asked for in one frame; the frame carries it out after the window.
struct SettingsRequests {
  std::optional<bool> start_with_windows;  // the new value when "Start with Windows" was toggled
  bool persistent_on = false;
  bool persistent_off = false;
  bool remove_all_and_exit = false;
  bool allowlist_on = false;
  bool allowlist_off = false;
};

// In this order: allowlist on (opens its confirmation) or off, persistent on (opens its
// confirmation) or off, removing every rule before exit, the logon task. True when the program
// is to close for good, so the caller closes the window.
bool carry_out_settings_requests(FirewallApp& app, const SettingsRequests& requests);

// A status text about the filtering engine, "WFP: paused" and the like, in the system's name
// for the engine.
std::string engine_status(const FirewallApp& app, std::string_view what);

// Sends `Pause` or `Resume` and says so in the status line, without waiting for the worker.
void set_blocking_paused(FirewallApp& app, bool paused);
// Sends `Clear`: every filter goes, the rule set stays.
void clear_wfp_filters(FirewallApp& app);
// Sends the rule set that was marked as waiting to be applied.
void apply_pending_rules(FirewallApp& app);

// Removes every filter of the program, in a session of its own, and marks the program as
// closing for good; the caller closes the window.
void remove_all_rules_before_exit(FirewallApp& app);

// The executables approved when allowlist mode is turned on: the program itself (when its path
// is known), then the Windows services it cannot work without.
std::vector<std::string> allowlist_candidates(const std::optional<std::filesystem::path>& own_executable,
                                              const std::vector<std::string>& system_programs);
// Adds each candidate not yet allowed (ASCII letter case ignored), turns allowlist mode on and
// applies the rules.
void enable_allowlist_mode(FirewallApp& app, const std::vector<std::string>& candidates);

// Persistent filters take effect at the next start; only the setting and the status line
// change now.
void enable_persistent_mode(FirewallApp& app);

// "Remove them" of the leftover window: every filter of the program goes, then the current
// rules are applied again so this session stays protected.
void remove_leftover_rules(FirewallApp& app);

// Empties every list of the rule set but the feed switches and the watch id counter, with an
// undo snapshot and the change toast, and enforces the empty set at once.
void clear_all_rules(FirewallApp& app);

}  // namespace hm
