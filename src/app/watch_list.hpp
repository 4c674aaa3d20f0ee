#pragma once
// The watch list of the "Watch & Alerts" tab: what each entry's card says (snapshot state,
// deviations today) and what its controls change.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/blocked_rules.hpp"
#include "app/firewall_app.hpp"

namespace hm {

// "no snapshot", "learning {}:{:02} left" while learning, else "frozen {} dests".
std::string snapshot_state_text(const WatchEntry& entry, UtcTime now);

// The entry id of a deviation alert's text "[watch #N] …" (N decimal, an optional "+" before
// it, within 64 bits); none for any other text, labelled entries' texts included.
std::optional<std::uint64_t> deviation_entry_id(std::string_view alert_text);

// Deviation alerts of the current UTC day per entry id.
std::map<std::uint64_t, std::uint64_t> deviation_counts_today(const std::vector<Alert>& alerts, UtcTime now);

// What the cards asked for in one frame.
struct WatchListRequests {
  std::vector<std::pair<std::uint64_t, bool>> auto_block_changes;
  std::vector<std::pair<std::uint64_t, WatchPolicy>> policy_changes;
  std::optional<std::uint64_t> take_snapshot_id;
  std::optional<std::uint64_t> re_snapshot_id;
  std::optional<std::uint64_t> remove_id;
  // "Remove" on a legacy blocked app listed with the entries.
  std::optional<BlockedAppRow> remove_legacy;
};

// Carries the requests out in their fixed order: auto-block switches, policies, a new
// snapshot, a reset snapshot (its deviation blocks dropped), a removal (undoable), the removal
// of a legacy blocked app (as on the "Blocked" tab). `drawn` is
// the rule set the cards were drawn from; it names the removed entry's path.
void carry_out_watch_list_requests(FirewallApp& app, const WatchListRequests& requests, const Blocklist& drawn);

}  // namespace hm
