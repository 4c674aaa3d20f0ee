/*
 * Formats a watch entry's snapshot state, counts the current UTC day's deviation alerts per entry
 * by parsing the entry id from each alert's text, and carries out a frame's watch-card requests.
 * Each request changes the rule set through update_blocklist and is then enforced by walking
 * folder rules again, syncing the application lists and asking for an apply. Deviation blocks live
 * in the watch engine, so dropping them means clearing them there and resending the whole
 * alert-block list.
 */
#include "app/watch_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include "app/app_lists.hpp"
#include "app/timed_work.hpp"
#include "app/undo.hpp"

namespace hm {

namespace {

constexpr std::string_view DEVIATION_PREFIX = "[watch #";
constexpr std::int64_t SECS_PER_DAY = 86'400;

// Floor division, so times before the epoch fall on earlier days: secs -1 gives (-1 - 86400 + 1) /
// 86400 = -1, not day 0.
std::int64_t utc_day(UtcTime t) { return t.secs >= 0 ? t.secs / SECS_PER_DAY : (t.secs - SECS_PER_DAY + 1) / SECS_PER_DAY; }

// Changes the first entry with the id, when there is one; the rule set is saved either way.
void change_entry(FirewallApp& app, std::uint64_t id, const std::function<void(WatchEntry&)>& change) {
  update_blocklist(*app.settings, [&](Blocklist& rules) {
    auto entry = std::ranges::find(rules.watch, id, &WatchEntry::id);
    if (entry != rules.watch.end()) change(*entry);
  });
}

void enforce_rules(FirewallApp& app) {
  rescan_folder_rules(app.folder_rules, blocklist_snapshot(*app.settings), *app.platform.fs);
  sync_app_lists(app);
  request_apply(app);
}

// A changed entry is stamped and enforced at once.
void change_and_enforce(FirewallApp& app, std::uint64_t id, const std::function<void(WatchEntry&)>& change) {
  const UtcTime now = app.platform.utc_clock();
  change_entry(app, id, [&](WatchEntry& entry) {
    change(entry);
    entry.updated = now;
  });
  enforce_rules(app);
}

// Unlike change_and_enforce this neither rescans nor syncs; each caller asks for the apply itself.
void restart_snapshot(FirewallApp& app, std::uint64_t id) {
  const UtcTime now = app.platform.utc_clock();
  change_entry(app, id, [&](WatchEntry& entry) {
    start_snapshot(entry, now);
    entry.updated = now;
  });
}

// The worker drops the entry's deviation blocks at once.
void drop_deviation_blocks(FirewallApp& app, std::uint64_t id) {
  clear_deviation_blocks(*app.watch_engine, id);
  send_alert_blocks(app);
}

}  // namespace

std::string snapshot_state_text(const WatchEntry& entry, UtcTime now) {
  if (!entry.snapshot) return "no snapshot";
  const AppSnapshot& snapshot = *entry.snapshot;
  // A learning window that has passed, or none at all, reads as frozen. With 125 s left the text
  // is "learning 2:05 left".
  if (snapshot.learning_until && *snapshot.learning_until > now) {
    const std::int64_t left = std::max<std::int64_t>(0, whole_seconds_between(now, *snapshot.learning_until));
    return fmt::format("learning {}:{:02} left", left / 60, left % 60);
  }
  return fmt::format("frozen {} dests", snapshot.remotes.size());
}

std::optional<std::uint64_t> deviation_entry_id(std::string_view alert_text) {
  if (!alert_text.starts_with(DEVIATION_PREFIX)) return std::nullopt;
  std::string_view rest = alert_text.substr(DEVIATION_PREFIX.size());
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, close);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Only ASCII digits pass, so "[watch #-3]" or "[watch # 7]" give none, while "[watch #+42] …"
  // gives 42.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars fails for a number past 64 bits, which gives none too.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::map<std::uint64_t, std::uint64_t> deviation_counts_today(const std::vector<Alert>& alerts, UtcTime now) {
  std::map<std::uint64_t, std::uint64_t> counts;
  const std::int64_t today = utc_day(now);
  for (const Alert& alert : alerts) {
    // The entry id is parsed from the alert's org text.
    if (alert.kind != AlertKind::WatchDeviation || !alert.org || utc_day(alert.ts) != today) continue;
    if (auto id = deviation_entry_id(*alert.org)) ++counts[*id];
  }
  return counts;
}

void carry_out_watch_list_requests(FirewallApp& app, const WatchListRequests& requests, const Blocklist& drawn) {
  for (const auto& [id, on] : requests.auto_block_changes)
    change_and_enforce(app, id, [&](WatchEntry& entry) { entry.auto_block_deviations = on; });
  for (const auto& [id, policy] : requests.policy_changes)
    change_and_enforce(app, id, [&](WatchEntry& entry) { entry.policy = policy; });
  if (requests.take_snapshot_id) {
    restart_snapshot(app, *requests.take_snapshot_id);
    request_apply(app);
    set_change_toast(app, "Snapshot learning started (10 min)");
  }
  if (requests.re_snapshot_id) {
    // Old deviation blocks are dropped before learning starts again.
    drop_deviation_blocks(app, *requests.re_snapshot_id);
    restart_snapshot(app, *requests.re_snapshot_id);
    sync_app_lists(app);
    request_apply(app);
    set_change_toast(app, "Snapshot reset — relearning (10 min)");
  }
  if (requests.remove_id) {
    const std::uint64_t id = *requests.remove_id;
    // The path comes from the drawn rule set, which still holds the entry; it is empty when the
    // entry is not there.
    auto entry = std::ranges::find(drawn.watch, id, &WatchEntry::id);
    const std::string path = entry == drawn.watch.end() ? std::string() : entry->path;
    drop_deviation_blocks(app, id);
    // The undo snapshot is taken before the erase, so undoing brings the entry back.
    take_undo_snapshot(app, fmt::format("Undo remove watch entry {}", path));
    update_blocklist(*app.settings,
                     [&](Blocklist& rules) { std::erase_if(rules.watch, [&](const WatchEntry& e) { return e.id == id; }); });
    enforce_rules(app);
    set_change_toast(app, "Watch entry removed");
  }
  if (requests.remove_legacy) remove_app_rule(app, *requests.remove_legacy);
}

}  // namespace hm
