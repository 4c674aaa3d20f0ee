#pragma once
// The learning and alert state shared by the GUI thread's baseline and watch stages and the
// "Watch & Alerts" tab: learned profiles, alerts, alert blocks, notice de-duplication, queued
// notices, and the writes of baseline.json and alerts.json.
//
// The engine lives behind its own mutex (`Guarded<AlertEngine>`). Functions that take an
// `AlertEngine&` expect the caller to hold that mutex; those that take the `Guarded` take it
// themselves. Lock order: the engine's mutex before the settings store's lock; never together
// with the watch engine's mutex.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/learned_state.hpp"
#include "config/settings_store.hpp"
#include "core/guarded.hpp"
#include "core/mono_clock.hpp"
#include "core/utc_time.hpp"
#include "monitor/connection.hpp"
#include "wfp/filter_inputs.hpp"

namespace hm {

inline constexpr std::size_t MAX_ALERTS = 1000;
inline constexpr std::int64_t ALERT_WINDOW_SECS = 60;
inline constexpr std::int64_t BASELINE_SAVE_MIN_SECS = 10;

inline constexpr std::string_view BASELINE_FILE_NAME = "baseline.json";
inline constexpr std::string_view ALERTS_FILE_NAME = "alerts.json";
// The largest files read at start, far above real ones (a profile per application; at most
// MAX_ALERTS alerts). A larger file, or one that is not a regular file, cannot be read.
inline constexpr std::size_t BASELINE_FILE_MAX_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t ALERTS_FILE_MAX_BYTES = std::size_t{64} << 20;

// A balloon waiting to be shown.
struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// One executable path whose notice holds back further notices of the same path.
struct AlertWindowEntry {
  std::string key;
  MonoTime at;
};

struct AlertEngine {
  std::filesystem::path data_dir;  // baseline.json and alerts.json are written here
  AlertsFile alerts;               // oldest first, at most MAX_ALERTS
  // Pairs blocked because of alerts, in insertion order, no exact repeats; memory only.
  std::vector<AlertBlock> blocks;
  std::vector<AlertWindowEntry> window;
  std::vector<Notice> notices;  // first in, first out
  MonoTime last_save;
  // A save was held back by the throttle since the last write of both files.
  bool unsaved_changes = false;
  Baseline baseline;  // keyed by the exact executable path
  std::shared_ptr<SettingsStore> settings;
  std::set<std::string> trusted_exes;  // ASCII-lower-cased paths
  bool learning_notice_shown = false;
  // Files found damaged at start; each is copied aside before the first write replaces it.
  std::optional<UnreadableFile> unreadable_baseline;
  std::optional<UnreadableFile> unreadable_alerts;
  MonoClock mono_clock;
  UtcClock utc_clock;  // names the copies of damaged files
};

using AlertEngineHandle = std::shared_ptr<Guarded<AlertEngine>>;

// The engine of start-up: baseline.json and alerts.json read from `data_dir` (a missing,
// unreadable or unparsable file gives the empty record and is left as it is), nothing in
// memory only, and the last save 10 s back so that the first save writes.
AlertEngineHandle load_alert_engine(const std::filesystem::path& data_dir, std::shared_ptr<SettingsStore> settings,
                                    MonoClock mono_clock = system_mono_clock(),
                                    UtcClock utc_clock = system_utc_clock());

// "new app", "new country", "new ASN", "new port", "watch deviation".
std::string_view alert_kind_label(AlertKind kind);

// An alert about the connection, with the connection's values (its time, executable,
// process, remote address and port, country, AS number and organisation); Blocked and
// installed when `blocked`, else Open. The id comes with `record_alert`.
Alert alert_from_connection(const Connection& conn, AlertKind kind, std::uint8_t severity, bool blocked);

// Gives the alert the next id (saturating at the largest u64, which is then handed out
// again), appends it and drops the oldest beyond MAX_ALERTS. Returns the alert as stored.
Alert record_alert(AlertEngine& engine, Alert alert);

// True when a notice for `key` (an executable path, exact bytes) may be shown now: no
// notice for it was admitted in the last ALERT_WINDOW_SECS. An admitted key is recorded.
bool alert_window_admit(AlertEngine& engine, std::string_view key);

// Empties the notice queue and returns it in order.
std::vector<Notice> take_notices(AlertEngine& engine);

// Writes baseline.json and then alerts.json, unless the last write is less than
// BASELINE_SAVE_MIN_SECS whole seconds old; a held-back save is remembered for the flushes.
void save_baseline(AlertEngine& engine);
// For the frame's timed work: writes what a throttled save held back, once the throttle
// allows. True when it wrote.
bool flush_baseline_if_due(AlertEngine& engine);
// For the close path: writes what a throttled save held back, throttle or not.
void flush_baseline(AlertEngine& engine);
// Writes alerts.json at once (no throttle) and takes the write as the engine's last save.
void save_alerts_now(AlertEngine& engine);

// Alert actions of the "Watch & Alerts" tab; `alert` is the engine's own alert of that id.
// "Allow once": its block pair goes, every alert of its id becomes AllowedOnce, not installed.
void allow_once_alert(AlertEngine& engine, const Alert& alert);
// "Add to baseline": as allow once, and the alert's values are learned into its profile.
void add_alert_to_baseline(AlertEngine& engine, const Alert& alert);
// Every alert of that id takes the status; the caller saves with `save_baseline`.
void set_alert_status(AlertEngine& engine, std::uint64_t id, AlertStatus status);

// Copies of the alert blocks in list order, taken under the engine's mutex.
std::vector<AlertBlock> alert_blocks_snapshot(Guarded<AlertEngine>& engine);

// Replaces the trusted-executable set whole (`paths` already ASCII-lower-cased).
void set_trusted_exes(Guarded<AlertEngine>& engine, std::set<std::string> paths);
bool is_trusted_exe(const std::set<std::string>& trusted_exes, std::string_view exe_path);

}  // namespace hm
