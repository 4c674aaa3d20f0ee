// Start-up of Harrowmark: the steps that exist so far. The program finds its data folder,
// loads or creates config.json and blocklist.json, migrates legacy rules, builds the settings
// store and loads the IP tables; the application core will carry on from here. With
// "--remove-all-rules" it only removes the program's filters.
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "config/rule_set_loading.hpp"
#include "config/settings_store.hpp"
#include "lokar/ip_tables.hpp"
#include "platform/linux/wfp_engine_sim.hpp"
#include "wfp/filter_removal.hpp"

namespace {

bool has_option(int argc, char** argv, std::string_view option) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == option) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Removes every filter, the sublayer and the provider of the program and ends, before
  // anything else starts; the outcome is reported, the exit code is 0 either way.
  if (has_option(argc, argv, "--remove-all-rules")) {
    hm::WfpEngineSim engine;
    std::string report = hm::remove_all_rules_report(hm::remove_all_rules(&engine));
    std::fprintf(stderr, "%s\n", report.c_str());
    return 0;
  }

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
