#pragma once
// The data folder and the one shared store of settings and rules. Every change goes through
// the store's write lock and is written to its file before the lock is released.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "config/blocklist.hpp"
#include "config/config.hpp"
#include "core/rw_lock.hpp"
#include "core/utc_time.hpp"

namespace hm {

// The folder of the running executable, or "." when its path cannot be had.
std::filesystem::path data_dir();

struct SettingsState {
  Config config;
  Blocklist blocklist;
  std::filesystem::path config_path;
  std::filesystem::path blocklist_path;
  // Files found damaged at start; each is copied aside before the first save replaces it.
  std::optional<UnreadableFile> unreadable_config;
  std::optional<UnreadableFile> unreadable_blocklist;
  // Raised by every save of the blocklist, so that what is derived from it can tell a change.
  std::uint64_t blocklist_revision = 0;
};

class SettingsStore {
 public:
  // `clock` stamps the name of a copied-aside file.
  SettingsStore(Config config, Blocklist blocklist, std::filesystem::path config_path,
                std::filesystem::path blocklist_path, std::optional<UnreadableFile> unreadable_config = {},
                std::optional<UnreadableFile> unreadable_blocklist = {}, UtcClock clock = system_utc_clock());

  // For readers that need several values at once, and writers that change both records: the
  // writer must save what it changed (save_config_locked / save_blocklist_locked) before
  // the guard goes.
  RwLock<SettingsState>::ReadGuard read() const { return state_.read(); }
  std::optional<RwLock<SettingsState>::ReadGuard> try_read() const { return state_.try_read(); }
  RwLock<SettingsState>::WriteGuard write() { return state_.write(); }
  std::optional<RwLock<SettingsState>::WriteGuard> try_write() { return state_.try_write(); }
  bool poisoned() const { return state_.poisoned(); }
  void mark_poisoned() { state_.mark_poisoned(); }

  // Write config.json or blocklist.json from the state (the write lock held); a damaged file
  // found at start is first copied aside, and left alone when that copy fails. Errors are
  // dropped: memory keeps the change and the next save writes the whole record.
  void save_config_locked(SettingsState& state) const;
  void save_blocklist_locked(SettingsState& state) const;

 private:
  mutable RwLock<SettingsState> state_;
  UtcClock clock_;
};

Config config_snapshot(const SettingsStore& store);
Blocklist blocklist_snapshot(const SettingsStore& store);
std::uint64_t blocklist_revision(const SettingsStore& store);
void update_config(SettingsStore& store, const std::function<void(Config&)>& change);
void update_blocklist(SettingsStore& store, const std::function<void(Blocklist&)>& change);
// The same for the threads whose poisoned lock ends only themselves (the scheduler): nothing,
// and nothing changed or written, when the lock is poisoned.
std::optional<Config> try_config_snapshot(const SettingsStore& store);
bool try_update_config(SettingsStore& store, const std::function<void(Config&)>& change);
// Removes the first country equal to `code` (exact bytes), or appends `code` when none is.
void toggle_country_block(SettingsStore& store, std::string_view code);

// What start-up found damaged, with the path of its copy once one was made.
std::optional<UnreadableFile> unreadable_config(const SettingsStore& store);
std::optional<UnreadableFile> unreadable_blocklist(const SettingsStore& store);

}  // namespace hm
