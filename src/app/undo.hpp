#pragma once
// Undo of the last rule change made from the window, and the change toast that offers it.
// An undoable change saves the whole rule set first, then sets the toast; for 6 whole seconds
// the toast shows, with a button while a saved rule set exists.
#include <chrono>
#include <string>

#include "app/firewall_app.hpp"

namespace hm {

inline constexpr std::chrono::seconds UNDO_WINDOW_SECS{6};
inline constexpr std::chrono::milliseconds CHANGE_TOAST_REPAINT_MS{300};

// Saves a copy of the current rule set and the label of its undo button, replacing any earlier.
void take_undo_snapshot(FirewallApp& app, std::string label);

// Shows `text` in the toast bar from now on for 6 whole seconds.
void set_change_toast(FirewallApp& app, std::string text);

// The rule-change bookkeeping of an undoable change made from the window: when it happened,
// and its toast.
void note_rule_change(FirewallApp& app, std::string toast_text);

// Puts the saved rule set back (blocklist.json written), enforces it at once (folder rules
// walked again, application lists and the rule set sent) and shows "Undone". Nothing without a
// saved rule set.
void undo_last_change(FirewallApp& app);

// Drops the toast, the saved rule set and its label once the toast is 6 whole seconds old.
// True while the toast is still to be shown.
bool keep_change_toast(FirewallApp& app);

}  // namespace hm
