#pragma once
// A data folder with a settings store and an alert engine on hand-moved clocks, and a quick
// way to make connections, for the tests of the learning engines.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "baseline/alert_engine.hpp"
#include "config/settings_store.hpp"
#include "platform/files.hpp"
#include "manual_clocks.hpp"
#include "monitor/connection.hpp"
#include "temp_dir.hpp"

namespace hm::test {

inline constexpr UtcTime kLearningStart{1'800'000'000, 0};  // 2027-01-15T08:00:00Z

struct ConnSpec {
  std::string exe = "C:\\Apps\\tool.exe";
  std::string remote = "198.51.100.7";
  std::uint16_t port = 443;
  std::optional<std::string> country = "DE";
  std::optional<std::uint32_t> asn = 3320;
  std::string process = "tool.exe";
  UtcTime at = kLearningStart;
};

inline Connection make_conn(const ConnSpec& spec) {
  Connection c;
  c.timestamp = spec.at;
  c.pid = 4242;
  c.process_name = spec.process;
  c.exe_path = spec.exe;
  c.remote_addr = parse_ip(spec.remote).value();
  c.remote_port = spec.port;
  c.country = spec.country;
  c.asn = spec.asn;
  if (spec.asn) c.org = "Org " + std::to_string(*spec.asn);
  return c;
}

class LearningFixture : public ::testing::Test {
 protected:
  void SetUp() override { rebuild_engine(); }

  // A fresh engine on the data folder as it is now, as start-up builds it.
  void rebuild_engine() { alerts = load_alert_engine(dir.path(), store, mono.clock(), utc.clock()); }

  void set_baseline(const std::function<void(Config&)>& change) { update_config(*store, change); }
  void set_mode(BaselineMode mode) {
    set_baseline([mode](Config& c) { c.baseline.mode = mode; });
  }

  std::filesystem::path file(std::string_view name) const { return dir.path() / name; }
  std::optional<std::string> file_text(std::string_view name) const {
    auto text = read_file(file(name));
    if (!text) return std::nullopt;
    return *text;
  }

  TempDir dir;
  ManualMonoClock mono;
  ManualUtcClock utc{kLearningStart};
  std::shared_ptr<SettingsStore> store = std::make_shared<SettingsStore>(
      default_config(), Blocklist{}, dir.path() / "config.json", dir.path() / "blocklist.json",
      std::nullopt, std::nullopt, utc.clock());
  AlertEngineHandle alerts;
};

}  // namespace hm::test
