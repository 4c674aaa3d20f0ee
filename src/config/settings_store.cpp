#include "config/settings_store.hpp"

#include <system_error>

#include "platform/process_path.hpp"

namespace hm {

namespace {

// Copies a damaged state file to "<name>.bad-%Y%m%d-%H%M%S" beside it, once. What is not a
// regular file (a FIFO, a device, a link to one or to nothing) has no contents to copy: the entry
// itself is moved there, and the save then writes a plain file in its place. False when neither
// could be done, so the caller keeps its hands off the original.
bool copy_aside_once(std::optional<UnreadableFile>& unreadable, const UtcClock& clock) {
  if (!unreadable || !unreadable->copy.empty()) return true;
  std::error_code ec;
  if (std::filesystem::symlink_status(unreadable->path, ec).type() == std::filesystem::file_type::not_found) {
    unreadable.reset();  // gone meanwhile: nothing left to keep
    return true;
  }
  std::filesystem::path copy = unreadable->path;
  copy += format_utc(clock(), ".bad-%Y%m%d-%H%M%S");
  if (std::filesystem::status(unreadable->path, ec).type() == std::filesystem::file_type::regular) {
    if (!std::filesystem::copy_file(unreadable->path, copy, std::filesystem::copy_options::none, ec)) return false;
  } else {
    if (std::filesystem::exists(std::filesystem::symlink_status(copy, ec))) return false;
    std::filesystem::rename(unreadable->path, copy, ec);
    if (ec) return false;
  }
  unreadable->copy = copy;
  return true;
}

}  // namespace

std::filesystem::path data_dir() {
  auto exe = current_executable_path();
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
  if (!copy_aside_once(state.unreadable_config, clock_)) return;
  (void)save_config(state.config_path, state.config);
}

void SettingsStore::save_blocklist_locked(SettingsState& state) const {
  if (!copy_aside_once(state.unreadable_blocklist, clock_)) return;
  (void)save_blocklist(state.blocklist_path, state.blocklist);
}

Config config_snapshot(const SettingsStore& store) { return store.read()->config; }

Blocklist blocklist_snapshot(const SettingsStore& store) { return store.read()->blocklist; }

void update_config(SettingsStore& store, const std::function<void(Config&)>& change) {
  auto state = store.write();
  change(state->config);
  store.save_config_locked(*state);
}

std::optional<Config> try_config_snapshot(const SettingsStore& store) {
  auto state = store.try_read();
  if (!state) return std::nullopt;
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
