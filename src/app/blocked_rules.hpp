#pragma once
// The "Blocked" tab's view of the rule set and its changes: the application rules as rows with
// their filter estimates, removing a rule and unblocking countries (both undoable).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/firewall_app.hpp"

namespace hm {

// One application rule as listed: a BlockAll or AllowOnly watch entry, or a legacy blocked app.
struct BlockedAppRow {
  std::optional<std::uint64_t> watch_id;  // none for a legacy row
  std::string path;
  std::vector<std::string> countries;  // what the application may still reach
  std::vector<std::uint32_t> asns;
  bool is_folder = false;
};

// Watch entries of policy BlockAll or AllowOnly in list order, then the legacy blocked apps.
std::vector<BlockedAppRow> blocked_app_rows(const Blocklist& rules, const FileSystem& fs);
// The row of one legacy blocked app ("Block app" on an alert, or an import), which the next
// start turns into a watch entry.
BlockedAppRow legacy_block_row(const AppBlock& block, const FileSystem& fs);

// The filters a row costs: twice the known executables of a folder, else 2 plus 2 per
// country and AS number it may reach.
std::uint64_t filter_estimate(const BlockedAppRow& row, const FolderRuleState& folders);

// "Allow only {} countries + {} ASNs", or "No internet".
std::string rule_summary(const BlockedAppRow& row);

// Whether the folder's last walk stopped at the limit of executables.
bool folder_scan_capped(const BlockedAppRow& row, const FolderRuleState& folders);

// Removes the rule of a row as listed (undo label "Undo remove app rule {path}"): every watch
// entry with its id, or for a legacy row every legacy blocked app of exactly its path. Enforces
// the rule set at once and shows "App rule removed".
void remove_app_rule(FirewallApp& app, const BlockedAppRow& row);

// Unblocks each country in turn (undo label "Undo unblock {name}"), sends the rule set and
// shows "Unblocked {name}" with the last one's name.
void unblock_countries(FirewallApp& app, const std::vector<std::string>& codes);

}  // namespace hm
