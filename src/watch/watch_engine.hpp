#pragma once
// The watch state: deviation blocks, and the services the watch checks share with the
// "Watch & Alerts" tab (watch entries, deviation alerts, the block list sent to the worker).
//
// The engine lives behind its own mutex (`Guarded<WatchEngine>`); every function here takes
// it itself. Lock order: the engine's mutex before the settings store's read lock; the store's
// write lock only with no engine lock held; never together with the alert engine's mutex.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "baseline/alert_engine.hpp"
#include "config/blocklist.hpp"
#include "config/settings_store.hpp"
#include "config/watch_entry.hpp"
#include "core/guarded.hpp"
#include "core/ip_addr.hpp"
#include "core/utc_time.hpp"
#include "monitor/connection.hpp"
#include "platform/file_system.hpp"
#include "watch/novelty.hpp"
#include "wfp/filter_inputs.hpp"

namespace hm {

inline constexpr std::size_t MAX_SNAPSHOT_REMOTES = 5000;

struct WatchEngine {
  // Pairs blocked because of a deviation; memory only, each (path ignoring ASCII case,
  // address) once.
  std::vector<AlertBlock> deviation_blocks;
  std::shared_ptr<SettingsStore> settings;  // its rule set holds the entries and snapshots
  AlertEngineHandle alert_engine;           // where deviation alerts and notices go
  std::set<std::string> trusted_exes;       // ASCII-lower-cased paths
  std::shared_ptr<const FileSystem> fs;     // answers whether a watch path names a folder
  UtcClock utc_clock;
  // Connections changed snapshots in memory since blocklist.json was last written here; the
  // frame's `close_due_snapshots` writes them once per frame.
  bool blocklist_unsaved = false;
};

using WatchEngineHandle = std::shared_ptr<Guarded<WatchEngine>>;

WatchEngineHandle make_watch_engine(std::shared_ptr<SettingsStore> settings, AlertEngineHandle alert_engine,
                                    std::shared_ptr<const FileSystem> fs, UtcClock utc_clock = system_utc_clock());

// Appends a watch entry with the next id, unless an entry has the same path ignoring ASCII
// case. The caller holds the store's write lock and saves the rule set.
void add_watch_entry(Blocklist& blocklist, std::string_view path, AppRuleKind kind, WatchPolicy policy, UtcTime now);

struct WatchEntryLabel {
  std::optional<std::string> label;
  std::string path;
};
// The label and path of the first entry with that id.
std::optional<WatchEntryLabel> watch_entry_label(Guarded<WatchEngine>& engine, std::uint64_t id);
// A copy of that entry's snapshot; none when the entry is missing or has none.
std::optional<AppSnapshot> watch_entry_snapshot(Guarded<WatchEngine>& engine, std::uint64_t id);

// A WatchDeviation alert in the alert engine (written to alerts.json at once) and, when the
// notice window admits the executable, a notice.
void raise_watch_deviation(Guarded<WatchEngine>& engine, const Connection& conn, std::uint64_t id,
                           const std::optional<std::string>& label, const Novelty& novelty, bool trusted,
                           bool blocked);

void add_deviation_block(Guarded<WatchEngine>& engine, std::string_view exe_path, const IpAddr& remote);
// Removes the deviation blocks of executables under the entry's path; the worker learns of
// it with the next `SetAlertBlocks`.
void clear_deviation_blocks(Guarded<WatchEngine>& engine, std::uint64_t id);
// The keep test of `clear_deviation_blocks`: true unless the executable is the watch path or
// lies below it (whole components, "/" and "\" alike, ASCII case ignored). `watch_path` is
// already lower-cased; none keeps everything.
bool outside_watch_path(const std::optional<std::string>& watch_path, std::string_view exe_path);

std::vector<AlertBlock> deviation_blocks_snapshot(Guarded<WatchEngine>& engine);
// The one complete list for `SetAlertBlocks`: the alert blocks, then the deviation blocks.
std::vector<AlertBlock> alert_block_list(Guarded<AlertEngine>& alerts, Guarded<WatchEngine>& watch);

// Replaces the trusted-executable set whole (`paths` already ASCII-lower-cased).
void set_trusted_exes(Guarded<WatchEngine>& engine, std::set<std::string> paths);

}  // namespace hm
