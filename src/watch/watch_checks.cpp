/*
 * Runs the watch steps of a frame over the watch entries held in the settings store. Each step
 * first copies what it needs in one short hold of the engine mutex: the settings handle, the clock
 * reading, the trust flag and the positions of the covering Watch entries. It then either takes
 * the store's write lock with no engine lock held, or works on a copied snapshot. Alerts and
 * deviation blocks go through watch_engine functions, which take their own locks. Connection steps
 * only set blocklist_unsaved; close_due_snapshots clears that flag and writes the rule set.
 */
#include "watch/watch_checks.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "config/path_match.hpp"

namespace hm {

namespace {

bool is_watch(const WatchEntry& entry) { return entry.policy.mode == WatchPolicy::Mode::Watch; }

struct CoveringEntry {
  std::size_t position;
  std::uint64_t id;
};

// What the steps take from the engine in one short hold of its mutex.
struct WatchContext {
  std::shared_ptr<SettingsStore> settings;
  UtcTime now;
  bool trusted = false;
  std::vector<CoveringEntry> covering;  // in list order
};

// With first_only set, the scan stops at the first matching Watch entry, which is what the drop
// path needs; otherwise every match is kept in list order. Entries in other modes are skipped even
// when their path matches.
WatchContext covering_entries(Guarded<WatchEngine>& engine, std::string_view exe_path, bool first_only) {
  auto locked = engine.lock();
  WatchContext context{locked->settings, locked->utc_clock(), is_trusted_exe(locked->trusted_exes, exe_path), {}};
  const auto rules = locked->settings->read();
  const auto& watch = rules->blocklist.watch;
  for (std::size_t i = 0; i < watch.size(); ++i) {
    if (!is_watch(watch[i]) || !watch_entry_matches(watch[i], exe_path, *locked->fs)) continue;
    context.covering.push_back({i, watch[i].id});
    if (first_only) break;
  }
  return context;
}

void learn_into_snapshot(AppSnapshot& snapshot, const Connection& conn) {
  if (conn.country) snapshot.countries.insert(*conn.country);
  if (conn.asn) snapshot.asns.insert(*conn.asn);
  snapshot.ports.insert(conn.remote_port);
  // Remotes stop growing at MAX_SNAPSHOT_REMOTES (5000). An address not learned because of the cap
  // is reported as a new remote once learning ends.
  if (snapshot.remotes.size() < MAX_SNAPSHOT_REMOTES) snapshot.remotes.insert(conn.remote_addr);
  // The counter stays at the uint64 maximum instead of wrapping to zero.
  if (snapshot.connections_seen != std::numeric_limits<std::uint64_t>::max()) ++snapshot.connections_seen;
}

struct Deviation {
  std::uint64_t id;
  Novelty novelty;
};

void raise_and_maybe_block(Guarded<WatchEngine>& engine, const Connection& conn, const Deviation& deviation,
                           bool trusted, bool blocked) {
  // Called after every lock of the caller is released. The lookup takes the engine mutex and the
  // store's read lock again.
  const auto entry = watch_entry_label(engine, deviation.id);
  raise_watch_deviation(engine, conn, deviation.id, entry ? entry->label : std::nullopt, deviation.novelty, trusted,
                        blocked);
  if (blocked) add_deviation_block(engine, conn.exe_path, conn.remote_addr);
}

}  // namespace

WatchFlags watch_new_connection(Guarded<WatchEngine>& engine, const Connection& conn) {
  // Connections with no executable path, and those of pseudo owners, are never watched; both flags
  // stay false.
  if (conn.exe_path.empty()) return {};
  if (is_pseudo_owner(conn.exe_path)) return {};
  const WatchContext context = covering_entries(engine, conn.exe_path, false);
  if (context.covering.empty()) return {};

  std::vector<Deviation> to_block;
  std::vector<Deviation> to_report;
  bool learning_ended = false;
  bool snapshot_changed = false;
  {
    auto rules = context.settings->write();
    auto& watch = rules->blocklist.watch;
    for (const CoveringEntry& covered : context.covering) {
      // The list can shrink between the read lock taken in covering_entries and this write lock,
      // so a position that is now out of range is skipped.
      if (covered.position >= watch.size()) continue;
      WatchEntry& entry = watch[covered.position];
      // The first covered connection starts the snapshot with this frame's time, then goes through
      // the same branches below.
      if (!entry.snapshot) start_snapshot(entry, context.now);
      AppSnapshot& snapshot = *entry.snapshot;
      std::optional<Novelty> novelty;
      if (!snapshot.learning_until) {
        novelty = check_novelty(conn, snapshot);
      } else if (context.now >= *snapshot.learning_until) {
        snapshot.learning_until.reset();
        entry.updated = context.now;
        learning_ended = snapshot_changed = true;
        novelty = check_novelty(conn, snapshot);
      } else {
        learn_into_snapshot(snapshot, conn);
        entry.updated = context.now;
        snapshot_changed = true;
      }
      if (novelty && !novelty->empty())
        (entry.auto_block_deviations ? to_block : to_report).push_back({entry.id, std::move(*novelty)});
    }
  }
  // Set only after the write lock is released, so the store lock and the engine lock are never
  // held together.
  if (snapshot_changed) engine.lock()->blocklist_unsaved = true;

  // Blocking deviations are raised before report-only ones, all using the trust flag read in
  // covering_entries.
  for (const Deviation& d : to_block) raise_and_maybe_block(engine, conn, d, context.trusted, true);
  for (const Deviation& d : to_report) raise_and_maybe_block(engine, conn, d, context.trusted, false);
  // Learning alone leaves both flags false. A closed snapshot or a blocked deviation sets both.
  const bool changed = learning_ended || !to_block.empty();
  return {changed, changed};
}

WatchFlags watch_blocked_connection(Guarded<WatchEngine>& engine, const Connection& conn) {
  if (conn.exe_path.empty()) return {};
  if (is_pseudo_owner(conn.exe_path)) return {};
  const WatchContext context = covering_entries(engine, conn.exe_path, true);
  if (context.covering.empty()) return {};
  const std::uint64_t id = context.covering.front().id;
  const auto snapshot = watch_entry_snapshot(engine, id);
  // A drop never starts a snapshot, and a learning one never learns from drops.
  if (!snapshot || (snapshot->learning_until && context.now < *snapshot->learning_until)) return {};
  Novelty novelty = check_novelty(conn, *snapshot);
  if (novelty.empty()) return {};
  raise_and_maybe_block(engine, conn, {id, std::move(novelty)}, context.trusted, true);
  // Both this path and the auto-block path add to deviation_blocks, yet only rules_changed is
  // reported here.
  return {.rules_changed = true};
}

bool close_due_snapshots(Guarded<WatchEngine>& engine) {
  std::shared_ptr<SettingsStore> settings;
  UtcTime now;
  bool unsaved = false;
  {
    auto locked = engine.lock();
    settings = locked->settings;
    now = locked->utc_clock();
    // Reads and clears the flag in the same hold that copies the settings and the time.
    unsaved = std::exchange(locked->blocklist_unsaved, false);
  }
  bool closed = false;
  // The write lock is held until the function returns, including during the save.
  auto rules = settings->write();
  for (WatchEntry& entry : rules->blocklist.watch) {
    if (!is_watch(entry) || !entry.snapshot || !entry.snapshot->learning_until) continue;
    if (*entry.snapshot->learning_until > now) continue;
    entry.snapshot->learning_until.reset();
    entry.updated = now;
    closed = true;
  }
  // A frame in which connections only learned still writes the file, even though the function
  // returns false.
  if (closed || unsaved) settings->save_blocklist_locked(*rules);
  return closed;
}

}  // namespace hm
