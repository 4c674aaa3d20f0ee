// Start-up of Harrowmark: the steps that exist so far. The program finds its data folder,
// loads or creates config.json and blocklist.json, migrates legacy rules, builds the settings
// store and loads the IP tables; the application core will carry on from here.
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "config/rule_set_loading.hpp"
#include "config/settings_store.hpp"
#include "lokar/ip_tables.hpp"

int main() {
  const std::filesystem::path dir = hm::data_dir();
  const auto config_path = dir / "config.json";
  const auto blocklist_path = dir / "blocklist.json";

  std::optional<hm::UnreadableFile> unreadable_config;
  hm::Config config = hm::load_config(config_path, unreadable_config);
  std::optional<hm::UnreadableFile> unreadable_blocklist;
  hm::Blocklist blocklist = hm::load_blocklist(blocklist_path, unreadable_blocklist);
  hm::migrate_legacy_rules(blocklist, blocklist_path);

  auto store = std::make_shared<hm::SettingsStore>(std::move(config), std::move(blocklist), config_path, blocklist_path,
                                                   std::move(unreadable_config), std::move(unreadable_blocklist));
  auto ip_tables = std::make_shared<const hm::IpTables>(hm::load_ip_tables(dir));
  (void)store;
  (void)ip_tables;
  return 0;
}
