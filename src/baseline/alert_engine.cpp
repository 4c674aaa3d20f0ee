/*
 * Holds the learned baseline and the alert list in memory and writes them to baseline.json and
 * alerts.json under the data directory. Start-up loads both files and turns a missing or damaged
 * one into an empty record, then backdates the last save so the first save writes. Most alert
 * actions end in save_baseline, which either writes both files or, inside the throttle, only sets
 * unsaved_changes for flush_baseline_if_due or flush_baseline to act on later. Functions taking
 * AlertEngine& assume the caller holds the Guarded mutex; the two taking Guarded lock it
 * themselves.
 */
#include "baseline/alert_engine.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "baseline/baseline_learning.hpp"
#include "platform/files.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

constexpr std::string_view kPoisoned = "alert engine lock poisoned";

// A learned-state file as start-up reads it: missing gives the empty record quietly, one
// that cannot be read or parsed gives the empty record and is noted so it is kept.
template <class Record, class Parse>
Record load_state_file(const std::filesystem::path& path, std::size_t max_bytes, Parse parse,
                       std::optional<UnreadableFile>& unreadable) {
  std::error_code ec;
  // symlink_status looks at the path itself, not at a link's target, so only a truly absent path
  // counts as missing; other status results go on to the read.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return Record{};
  auto bytes = read_file(path, max_bytes);
  if (!bytes) {
    unreadable = UnreadableFile{path, bytes.error(), {}, true};
    return Record{};
  }
  auto record = parse(*bytes);
  if (!record) {
    unreadable = UnreadableFile{path, record.error().text(), {}};
    return Record{};
  }
  // Every failure above still returns an empty record, so start-up goes on; the noted
  // UnreadableFile is what later gets the damaged file copied aside before it is replaced.
  return std::move(*record);
}

std::int64_t whole_seconds_since(MonoTime earlier, MonoTime now) {
  // Truncates toward zero, so 9.9 s counts as 9.
  return std::chrono::duration_cast<std::chrono::seconds>(now - earlier).count();
}

// A damaged file found at start is copied aside before the first write replaces it; when the
// copy fails the file is left alone for the run.
void write_state_file(const AlertEngine& engine, std::optional<UnreadableFile>& unreadable, std::string_view name,
                      std::string_view text) {
  if (!copy_unreadable_aside_once(unreadable, engine.utc_clock)) return;
  (void)write_file_atomic(engine.data_dir / name, text);
}

void write_both_files(AlertEngine& engine) {
  write_state_file(engine, engine.unreadable_baseline, BASELINE_FILE_NAME, baseline_to_json(engine.baseline));
  write_state_file(engine, engine.unreadable_alerts, ALERTS_FILE_NAME, alerts_file_to_json(engine.alerts));
  // last_save is taken after both writes, even when one was skipped, so the throttle always starts
  // from this moment.
  engine.last_save = engine.mono_clock();
  engine.unsaved_changes = false;
}

bool save_is_throttled(const AlertEngine& engine) {
  // With a limit of 10: a save 9.9 s after the last counts 9 whole seconds and is held back; at
  // 10.0 s it writes.
  return whole_seconds_since(engine.last_save, engine.mono_clock()) < BASELINE_SAVE_MIN_SECS;
}

void remove_alert_block(AlertEngine& engine, const Alert& alert) {
  // Removes every block equal to this executable and remote address pair; blocks hold no repeats,
  // so at most one goes.
  std::erase(engine.blocks, AlertBlock{alert.exe_path, alert.remote});
}

void settle_alert(AlertEngine& engine, std::uint64_t id, AlertStatus status) {
  // Every alert with this id changes, not only the first; ids can repeat once record_alert
  // saturates.
  for (Alert& a : engine.alerts.alerts) {
    if (a.id != id) continue;
    a.status = status;
    // The block pair was just removed by the caller, so no alert of this id is left marked as
    // installed.
    a.blocked_installed = false;
  }
}

}  // namespace

AlertEngineHandle load_alert_engine(const std::filesystem::path& data_dir, std::shared_ptr<SettingsStore> settings,
                                    MonoClock mono_clock, UtcClock utc_clock) {
  AlertEngine engine;
  engine.data_dir = data_dir;
  engine.baseline =
      load_state_file<Baseline>(data_dir / BASELINE_FILE_NAME, BASELINE_FILE_MAX_BYTES, parse_baseline,
                                engine.unreadable_baseline);
  engine.alerts = load_state_file<AlertsFile>(data_dir / ALERTS_FILE_NAME, ALERTS_FILE_MAX_BYTES, parse_alerts_file,
                                              engine.unreadable_alerts);
  // Read here, before mono_clock is moved into the engine further down.
  const MonoTime now = mono_clock();
  const auto throttle = std::chrono::seconds(BASELINE_SAVE_MIN_SECS);
  // Backdating by the throttle lets the first save_baseline write at once; when the clock is
  // younger than the throttle, now is kept and the first save is held back instead.
  engine.last_save = now.time_since_epoch() >= throttle ? now - throttle : now;
  engine.settings = std::move(settings);
  engine.mono_clock = std::move(mono_clock);
  engine.utc_clock = std::move(utc_clock);
  return std::make_shared<Guarded<AlertEngine>>(kPoisoned, std::move(engine));
}

std::string_view alert_kind_label(AlertKind kind) {
  switch (kind) {
    case AlertKind::NewApp: return "new app";
    case AlertKind::NewCountry: return "new country";
    case AlertKind::NewAsn: return "new ASN";
    case AlertKind::NewPort: return "new port";
    case AlertKind::WatchDeviation: return "watch deviation";
  }
  // Reached only for a value outside the enumerators; it falls back to the NewApp label.
  return "new app";
}

Alert alert_from_connection(const Connection& conn, AlertKind kind, std::uint8_t severity, bool blocked) {
  Alert a;
  a.ts = conn.timestamp;
  a.kind = kind;
  a.exe_path = conn.exe_path;
  a.process_name = conn.process_name;
  a.remote = conn.remote_addr;
  a.remote_port = conn.remote_port;
  a.country = conn.country;
  a.asn = conn.asn;
  a.org = conn.org;
  a.severity = severity;
  a.status = blocked ? AlertStatus::Blocked : AlertStatus::Open;
  a.blocked_installed = blocked;
  return a;
}

Alert record_alert(AlertEngine& engine, Alert alert) {
  std::uint64_t& next_id = engine.alerts.next_id;
  // next_id holds the last id handed out and is raised before use, so from 0 the first alert gets
  // 1; at the maximum it stops and that id repeats.
  if (next_id != std::numeric_limits<std::uint64_t>::max()) ++next_id;
  alert.id = next_id;
  auto& list = engine.alerts.alerts;
  list.push_back(alert);
  // Trims from the front: the 1001st alert drops the oldest and keeps the newest 1000, so the
  // alert just added always stays.
  if (list.size() > MAX_ALERTS) list.erase(list.begin(), list.end() - MAX_ALERTS);
  return alert;
}

bool alert_window_admit(AlertEngine& engine, std::string_view key) {
  const MonoTime now = engine.mono_clock();
  // Expired entries go first, so an entry 60 whole seconds old no longer blocks its key.
  std::erase_if(engine.window,
                [&](const AlertWindowEntry& e) { return whole_seconds_since(e.at, now) >= ALERT_WINDOW_SECS; });
  // A refused key is not recorded again, so the window runs from the admitted notice, not from the
  // latest attempt.
  if (std::ranges::any_of(engine.window, [&](const AlertWindowEntry& e) { return e.key == key; })) return false;
  engine.window.push_back({std::string(key), now});
  return true;
}

// Leaves an empty queue behind, so each notice is handed out once.
std::vector<Notice> take_notices(AlertEngine& engine) { return std::exchange(engine.notices, {}); }

void save_baseline(AlertEngine& engine) {
  // Only the flag is set; a later flush writes whatever memory holds then.
  if (save_is_throttled(engine)) {
    engine.unsaved_changes = true;
    return;
  }
  write_both_files(engine);
}

bool flush_baseline_if_due(AlertEngine& engine) {
  // Nothing pending, or still inside the throttle: no write and false.
  if (!engine.unsaved_changes || save_is_throttled(engine)) return false;
  write_both_files(engine);
  return true;
}

void flush_baseline(AlertEngine& engine) {
  // Ignores the throttle; with nothing pending it writes nothing.
  if (engine.unsaved_changes) write_both_files(engine);
}

void save_alerts_now(AlertEngine& engine) {
  // Only alerts.json is written and unsaved_changes is left as it was, so a pending baseline save
  // stays pending.
  write_state_file(engine, engine.unreadable_alerts, ALERTS_FILE_NAME, alerts_file_to_json(engine.alerts));
  // Resetting last_save also makes a pending baseline save wait out a full throttle period again.
  engine.last_save = engine.mono_clock();
}

void allow_once_alert(AlertEngine& engine, const Alert& alert) {
  remove_alert_block(engine, alert);
  settle_alert(engine, alert.id, AlertStatus::AllowedOnce);
  save_baseline(engine);
}

void add_alert_to_baseline(AlertEngine& engine, const Alert& alert) {
  remove_alert_block(engine, alert);
  // Learns only the alert's country, ASN, port and time into the profile of its executable path,
  // creating the profile when it is absent.
  learn_connection(engine, alert.exe_path, alert.country, alert.asn, alert.remote_port, alert.ts);
  settle_alert(engine, alert.id, AlertStatus::AddedToBaseline);
  save_baseline(engine);
}

void set_alert_status(AlertEngine& engine, std::uint64_t id, AlertStatus status) {
  for (Alert& a : engine.alerts.alerts)
    if (a.id == id) a.status = status;
}

// The vector is copied while the lock is held, so the caller can use it after the lock is
// released.
std::vector<AlertBlock> alert_blocks_snapshot(Guarded<AlertEngine>& engine) { return engine.lock()->blocks; }

void set_trusted_exes(Guarded<AlertEngine>& engine, std::set<std::string> paths) {
  engine.lock()->trusted_exes = std::move(paths);
}

bool is_trusted_exe(const std::set<std::string>& trusted_exes, std::string_view exe_path) {
  // The queried path is lowered to match the set, which holds lower-cased paths.
  return trusted_exes.contains(ascii_lower(exe_path));
}

}  // namespace hm
