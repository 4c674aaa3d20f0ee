/*
 * Holds the config and the blocklist in one lock-guarded SettingsState and offers free functions
 * to read or change them. Each updater takes the write guard, runs the caller's change, and saves
 * that record while the guard is still held, so no other change can slip between the change and
 * its file write. The try_ variants give an empty result or false, and run no change, when the
 * store yields no guard. Before a save, a damaged file found at start is copied aside, and the
 * save is skipped when that copy fails.
 */
#include "config/settings_store.hpp"

#include <system_error>

#include "platform/process_path.hpp"

namespace hm {

std::filesystem::path data_dir() {
  auto exe = current_executable_path();
  // An unknown executable path, or one with an empty parent, falls back to the current folder.
  if (!exe || !exe->has_parent_path() || exe->parent_path().empty()) return ".";
  return exe->parent_path();
}

SettingsStore::SettingsStore(Config config, Blocklist blocklist, std::filesystem::path config_path,
                             std::filesystem::path blocklist_path, std::optional<UnreadableFile> unreadable_config,
                             std::optional<UnreadableFile> unreadable_blocklist, UtcClock clock)
    : state_(SettingsState{std::move(config), std::move(blocklist), std::move(config_path), std::move(blocklist_path),
                           std::move(unreadable_config), std::move(unreadable_blocklist)}),
      clock_(std::move(clock)) {}

void SettingsStore::save_config_locked(SettingsState& state) const {
  // When the damaged file cannot be copied aside it is never overwritten, and the change lives
  // only in memory.
  if (!copy_unreadable_aside_once(state.unreadable_config, clock_)) return;
  (void)save_config(state.config_path, state.config);
}

void SettingsStore::save_blocklist_locked(SettingsState& state) const {
  // The revision rises before the copy-aside check, so it also moves when the write is skipped,
  // because memory holds the change either way.
  ++state.blocklist_revision;
  if (!copy_unreadable_aside_once(state.unreadable_blocklist, clock_)) return;
  (void)save_blocklist(state.blocklist_path, state.blocklist);
}

Config config_snapshot(const SettingsStore& store) { return store.read()->config; }

Blocklist blocklist_snapshot(const SettingsStore& store) { return store.read()->blocklist; }

std::uint64_t blocklist_revision(const SettingsStore& store) { return store.read()->blocklist_revision; }

void update_config(SettingsStore& store, const std::function<void(Config&)>& change) {
  auto state = store.write();
  change(state->config);
  store.save_config_locked(*state);
}

std::optional<Config> try_config_snapshot(const SettingsStore& store) {
  auto state = store.try_read();
  if (!state) return std::nullopt;
  // The config is copied out while the read guard still lives.
  return (**state).config;
}

bool try_update_config(SettingsStore& store, const std::function<void(Config&)>& change) {
  auto state = store.try_write();
  if (!state) return false;
  change((**state).config);
  store.save_config_locked(**state);
  return true;
}

void update_blocklist(SettingsStore& store, const std::function<void(Blocklist&)>& change) {
  auto state = store.write();
  change(state->blocklist);
  store.save_blocklist_locked(*state);
}

void toggle_country_block(SettingsStore& store, std::string_view code) {
  update_blocklist(store, [code](Blocklist& b) {
    // The return after the erase removes only the first match. For example, {"US","CN"} toggled
    // with "CN" gives {"US"}, and toggling again gives {"US","CN"}.
    for (auto it = b.countries.begin(); it != b.countries.end(); ++it) {
      if (*it == code) {
        b.countries.erase(it);
        return;
      }
    }
    b.countries.emplace_back(code);
  });
}

std::optional<UnreadableFile> unreadable_config(const SettingsStore& store) {
  return store.read()->unreadable_config;
}

std::optional<UnreadableFile> unreadable_blocklist(const SettingsStore& store) {
  return store.read()->unreadable_blocklist;
}

}  // namespace hm
