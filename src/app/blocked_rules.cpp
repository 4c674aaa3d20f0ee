/*
 * Builds the Blocked tab's rows from the watch entries that are not in Watch mode and from the
 * legacy blocked apps, and estimates each row's filter count. Removing a rule and unblocking
 * countries both take an undo snapshot first, then change the rule set, request an apply and post
 * a rule-change note. Removal also walks the folder rules again and syncs the application lists,
 * because the set of folders may have changed.
 */
#include "app/blocked_rules.hpp"

#include <fmt/format.h>

#include "app/app_lists.hpp"
#include "app/undo.hpp"
#include "config/path_match.hpp"
#include "core/white_space.hpp"

namespace hm {

namespace {

// A rule with an empty or blank path names no executable: it reads as a folder without members.
bool row_is_folder(AppRuleKind kind, std::string_view path, const FileSystem& fs) {
  // A blank path counts as a folder, so its estimate comes from the folder member table rather
  // than the executable formula.
  return trim_white_space(path).empty() || rule_names_folder(kind, path, fs);
}

}  // namespace

std::vector<BlockedAppRow> blocked_app_rows(const Blocklist& rules, const FileSystem& fs) {
  std::vector<BlockedAppRow> rows;
  for (const WatchEntry& entry : rules.watch) {
    // Watch-mode entries only observe connections and block nothing, so the tab leaves them out.
    if (entry.policy.mode == WatchPolicy::Mode::Watch) continue;
    rows.push_back({entry.id, entry.path, entry.policy.countries, entry.policy.asns,
                    row_is_folder(entry.kind, entry.path, fs)});
  }
  for (const AppBlock& block : rules.blocked_apps) rows.push_back(legacy_block_row(block, fs));
  return rows;
}

BlockedAppRow legacy_block_row(const AppBlock& block, const FileSystem& fs) {
  return {std::nullopt, block.exe_path, block.exceptions_cc, block.exceptions_asn,
          row_is_folder(block.kind, block.exe_path, fs)};
}

std::uint64_t filter_estimate(const BlockedAppRow& row, const FolderRuleState& folders) {
  // Example: an executable allowed 3 countries and 1 ASN costs 2 + 2 × 4 = 10 filters. A folder
  // with 5 known members costs 10, and a folder not yet walked costs 0.
  if (!row.is_folder) return 2 + 2 * (std::uint64_t{row.countries.size()} + row.asns.size());
  const auto members = folders.folder_members.find(folder_key(row.path));
  return members == folders.folder_members.end() ? 0 : 2 * std::uint64_t{members->second.size()};
}

std::string rule_summary(const BlockedAppRow& row) {
  if (row.countries.empty() && row.asns.empty()) return "No internet";
  return fmt::format("Allow only {} countries + {} ASNs", row.countries.size(), row.asns.size());
}

bool folder_scan_capped(const BlockedAppRow& row, const FolderRuleState& folders) {
  return row.is_folder && folders.capped_folders.contains(folder_key(row.path));
}

void remove_app_rule(FirewallApp& app, const BlockedAppRow& row) {
  take_undo_snapshot(app, fmt::format("Undo remove app rule {}", row.path));
  update_blocklist(*app.settings, [&](Blocklist& rules) {
    // A row with a watch id removes watch entries; a row without one removes legacy blocks by
    // exact, case-sensitive path.
    if (row.watch_id)
      std::erase_if(rules.watch, [&](const WatchEntry& entry) { return entry.id == *row.watch_id; });
    else
      std::erase_if(rules.blocked_apps, [&](const AppBlock& block) { return block.exe_path == row.path; });
  });
  // The snapshot is taken after the update, so the new folder walk no longer sees the removed
  // rule.
  rescan_folder_rules(app.folder_rules, blocklist_snapshot(*app.settings), *app.platform.fs);
  sync_app_lists(app);
  request_apply(app);
  note_rule_change(app, "App rule removed");
}

void unblock_countries(FirewallApp& app, const std::vector<std::string>& codes) {
  if (codes.empty()) return;
  std::string name;
  // Each code gets its own undo snapshot, so each unblock can be undone on its own. After the
  // loop, name holds the last country's name for the note.
  for (const std::string& code : codes) {
    name = country_display_name(*app.world_map, code);
    take_undo_snapshot(app, fmt::format("Undo unblock {}", name));
    toggle_country_block(*app.settings, code);
  }
  // One apply covers all the toggles made in the loop.
  request_apply(app);
  note_rule_change(app, fmt::format("Unblocked {}", name));
}

}  // namespace hm
