/*
 * Builds the watch engine and provides the services around it. Entry lookups by id copy the entry
 * out under the engine mutex and the store's read lock. Deviations become alerts and notices in
 * the alert engine. The in-memory deviation blocks are appended after the alert blocks to form the
 * list for SetAlertBlocks. Each function takes the locks it needs, and the engine mutex is
 * released before the alert engine's mutex is taken.
 */
#include "watch/watch_engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "baseline/alert_severity.hpp"
#include "config/path_match.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

constexpr std::string_view kPoisoned = "watch engine lock poisoned";

// Copies the whole first entry with that id, so the caller holds no lock afterwards. An unknown id
// gives none.
std::optional<WatchEntry> watch_entry_copy(Guarded<WatchEngine>& engine, std::uint64_t id) {
  auto locked = engine.lock();
  const auto rules = locked->settings->read();
  const auto& watch = rules->blocklist.watch;
  const auto found = std::ranges::find(watch, id, &WatchEntry::id);
  if (found == watch.end()) return std::nullopt;
  return *found;
}

}  // namespace

WatchEngineHandle make_watch_engine(std::shared_ptr<SettingsStore> settings, AlertEngineHandle alert_engine,
                                    std::shared_ptr<const FileSystem> fs, UtcClock utc_clock) {
  WatchEngine engine;
  engine.settings = std::move(settings);
  engine.alert_engine = std::move(alert_engine);
  engine.fs = std::move(fs);
  engine.utc_clock = std::move(utc_clock);
  return std::make_shared<Guarded<WatchEngine>>(kPoisoned, std::move(engine));
}

void add_watch_entry(Blocklist& blocklist, std::string_view path, AppRuleKind kind, WatchPolicy policy, UtcTime now) {
  // The duplicate test ignores ASCII case and runs before an id is taken. Adding "C:\App.exe"
  // after "c:\app.exe" changes nothing and uses up no id.
  if (std::ranges::any_of(blocklist.watch, [&](const WatchEntry& e) { return ascii_iequals(e.path, path); })) return;
  WatchEntry entry;
  entry.id = take_next_watch_id(blocklist.watch_next_id);
  entry.path = path;
  entry.kind = kind;
  entry.policy = std::move(policy);
  entry.created = now;
  entry.updated = now;
  blocklist.watch.push_back(std::move(entry));
}

std::optional<WatchEntryLabel> watch_entry_label(Guarded<WatchEngine>& engine, std::uint64_t id) {
  auto entry = watch_entry_copy(engine, id);
  if (!entry) return std::nullopt;
  return WatchEntryLabel{std::move(entry->label), std::move(entry->path)};
}

std::optional<AppSnapshot> watch_entry_snapshot(Guarded<WatchEngine>& engine, std::uint64_t id) {
  auto entry = watch_entry_copy(engine, id);
  if (!entry) return std::nullopt;
  return std::move(entry->snapshot);
}

void raise_watch_deviation(Guarded<WatchEngine>& engine, const Connection& conn, std::uint64_t id,
                           const std::optional<std::string>& label, const Novelty& novelty, bool trusted,
                           bool blocked) {
  // The engine mutex is held only for this statement, so the alert mutex below is taken with no
  // engine lock held.
  const AlertEngineHandle alerts = engine.lock()->alert_engine;
  const std::string deviation = deviation_text(novelty);
  std::string text =
      label ? fmt::format("[watch:{}] {}", *label, deviation) : fmt::format("[watch #{}] {}", id, deviation);

  auto alert_engine = alerts->lock();
  Alert alert = alert_from_connection(conn, AlertKind::WatchDeviation, alert_severity(conn.exe_path, trusted), blocked);
  alert.org = std::move(text);  // the deviation, not the AS organisation
  record_alert(*alert_engine, std::move(alert));
  // Recorded and saved before the window check, so a deviation whose notice is refused still
  // reaches alerts.json.
  save_alerts_now(*alert_engine);
  if (!alert_window_admit(*alert_engine, conn.exe_path)) return;
  // The name comes from the process name, then the entry label, then the literal "app".
  const std::string_view name = !conn.process_name.empty() ? std::string_view(conn.process_name)
                                : label                    ? std::string_view(*label)
                                                           : std::string_view("app");
  alert_engine->notices.push_back(
      {fmt::format("Watch: {} reached {}", name, conn.country.value_or("?")),
       fmt::format("{} -> {}:{}", deviation, to_string(conn.remote_addr), conn.remote_port)});
}

void add_deviation_block(Guarded<WatchEngine>& engine, std::string_view exe_path, const IpAddr& remote) {
  auto locked = engine.lock();
  auto& blocks = locked->deviation_blocks;
  // An exe_path and remote pair is added only once, with path case ignored, so repeated deviations
  // leave one block.
  const bool present = std::ranges::any_of(
      blocks, [&](const AlertBlock& b) { return b.remote == remote && ascii_iequals(b.exe_path, exe_path); });
  if (!present) blocks.push_back({std::string(exe_path), remote});
}

void clear_deviation_blocks(Guarded<WatchEngine>& engine, std::uint64_t id) {
  const auto entry = watch_entry_label(engine, id);
  // For an unknown id there is no path, and outside_watch_path then keeps every block.
  const std::optional<std::string> watch_path = entry ? std::optional(ascii_lower(entry->path)) : std::nullopt;
  std::erase_if(engine.lock()->deviation_blocks,
                [&](const AlertBlock& b) { return !outside_watch_path(watch_path, b.exe_path); });
}

bool outside_watch_path(const std::optional<std::string>& watch_path, std::string_view exe_path) {
  if (!watch_path) return true;
  // Both paths go through comparable_path before the containment test.
  return !path_within(comparable_path(exe_path), comparable_path(*watch_path));
}

std::vector<AlertBlock> deviation_blocks_snapshot(Guarded<WatchEngine>& engine) {
  return engine.lock()->deviation_blocks;
}

std::vector<AlertBlock> alert_block_list(Guarded<AlertEngine>& alerts, Guarded<WatchEngine>& watch) {
  std::vector<AlertBlock> list = alert_blocks_snapshot(alerts);
  // Each list is copied under its own lock in turn, and the two locks are never held together.
  std::ranges::move(deviation_blocks_snapshot(watch), std::back_inserter(list));
  return list;
}

void set_trusted_exes(Guarded<WatchEngine>& engine, std::set<std::string> paths) {
  engine.lock()->trusted_exes = std::move(paths);
}

}  // namespace hm
