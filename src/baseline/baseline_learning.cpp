/*
 * Turns each observed connection into learning, alerts or blocks according to the baseline mode,
 * read from the settings store at each call. In learning mode the connection is merged into its
 * executable's profile; in enforcing mode new_kinds compares it with that profile, and each new
 * kind is handled by its policy: learned, alerted, or alerted and blocked, with at most one notice
 * queued per connection. end_learning_if_due switches the stored mode to enforcing once
 * learn_until has passed. Callers hold the engine's mutex, and the settings store is used while it
 * is held.
 */
#include "baseline/baseline_learning.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "baseline/alert_severity.hpp"

namespace hm {

namespace {

// What the connection brings that its application's profile lacks: a missing profile is a
// new application and nothing else.
std::vector<AlertKind> new_kinds(const Baseline& baseline, const Connection& conn) {
  const auto found = baseline.apps.find(conn.exe_path);
  if (found == baseline.apps.end()) return {AlertKind::NewApp};
  const AppProfile& profile = found->second;
  std::vector<AlertKind> kinds;
  // A connection with no country or ASN never raises those kinds; the port is always compared.
  if (conn.country && !profile.countries.contains(*conn.country)) kinds.push_back(AlertKind::NewCountry);
  if (conn.asn && !profile.asns.contains(*conn.asn)) kinds.push_back(AlertKind::NewAsn);
  if (!profile.ports.contains(conn.remote_port)) kinds.push_back(AlertKind::NewPort);
  return kinds;
}

PolicyAction policy_for(const BaselineCfg& cfg, AlertKind kind) {
  switch (kind) {
    case AlertKind::NewApp: return cfg.policy_new_app;
    case AlertKind::NewCountry: return cfg.policy_new_country;
    case AlertKind::NewAsn: return cfg.policy_new_asn;
    case AlertKind::NewPort: return cfg.policy_new_port;
    // WatchDeviation has no baseline policy and falls through to Notify.
    case AlertKind::WatchDeviation: break;
  }
  return PolicyAction::Notify;
}

void learn_whole_connection(AlertEngine& engine, const Connection& conn) {
  learn_connection(engine, conn.exe_path, conn.country, conn.asn, conn.remote_port, conn.timestamp);
}

}  // namespace

ObservedConnection observe_connection(AlertEngine& engine, const Connection& conn) {
  // A copy taken once, so the whole call works with one configuration.
  const Config config = config_snapshot(*engine.settings);
  switch (config.baseline.mode) {
    case BaselineMode::Off: return {};
    case BaselineMode::Learning:
      learn_whole_connection(engine, conn);
      save_baseline(engine);
      return {};
    case BaselineMode::Enforcing: break;
  }
  // In enforcing mode, connections with no executable path or with a pseudo owner never alert,
  // though learning mode learns them.
  if (conn.exe_path.empty()) return {};
  if (is_pseudo_owner(conn.exe_path)) return {};
  const std::vector<AlertKind> kinds = new_kinds(engine.baseline, conn);
  if (kinds.empty()) return {};

  const bool trusted = is_trusted_exe(engine.trusted_exes, conn.exe_path);
  const std::uint8_t severity = alert_severity(conn.exe_path, trusted);
  ObservedConnection out;
  for (AlertKind kind : kinds) {
    // A trusted executable takes the trusted-publisher policy for every kind instead of the
    // per-kind ones.
    switch (trusted ? config.policy_trusted_publisher : policy_for(config.baseline, kind)) {
      case PolicyAction::Ignore:
        // Each ignored kind learns the whole connection once more.
        learn_whole_connection(engine, conn);
        save_baseline(engine);
        break;
      case PolicyAction::Notify:
        out.alerts.push_back(record_alert(engine, alert_from_connection(conn, kind, severity, false)));
        break;
      case PolicyAction::BlockNotify: {
        AlertBlock pair{conn.exe_path, conn.remote_addr};
        // Added only when absent, so blocks keep no repeats; alert_blocks_changed is still set
        // when the pair was already there.
        if (std::ranges::find(engine.blocks, pair) == engine.blocks.end()) engine.blocks.push_back(std::move(pair));
        out.alerts.push_back(record_alert(engine, alert_from_connection(conn, kind, severity, true)));
        out.alert_blocks_changed = true;
        break;
      }
    }
  }

  // One notice per connection at most, named after its first alert, and only for a block.
  if (out.alert_blocks_changed && alert_window_admit(engine, conn.exe_path)) {
    // Not empty: alert_blocks_changed is set only together with a pushed alert.
    const Alert& first = out.alerts.front();
    engine.notices.push_back(
        {std::string(BASELINE_ALERT_TITLE),
         fmt::format("{} {} -> {}:{} ({})", first.process_name, alert_kind_label(first.kind), to_string(first.remote),
                     first.remote_port, first.country.value_or("?"))});
  }
  // Saves even when nothing changed; the throttle in save_baseline absorbs the repeats.
  save_baseline(engine);
  return out;
}

void learn_connection(AlertEngine& engine, std::string_view exe_path, const std::optional<std::string>& country,
                      std::optional<std::uint32_t> asn, std::uint16_t port, UtcTime seen_at) {
  // operator[] creates an empty profile for a path not seen before.
  AppProfile& profile = engine.baseline.apps[std::string(exe_path)];
  if (country) profile.countries.insert(*country);
  if (asn) profile.asns.insert(*asn);
  profile.ports.insert(port);
  // first_seen is set once; last_seen takes seen_at even when it is older than the stored one.
  if (!profile.first_seen) profile.first_seen = seen_at;
  profile.last_seen = seen_at;
  // Saturates instead of wrapping to 0.
  if (profile.connections != std::numeric_limits<std::uint64_t>::max()) ++profile.connections;
}

bool end_learning_if_due(AlertEngine& engine, UtcTime now) {
  const BaselineCfg cfg = config_snapshot(*engine.settings).baseline;
  // A time equal to learn_until already ends learning; without a deadline learning never ends
  // here.
  if (cfg.mode != BaselineMode::Learning || !cfg.learn_until || now < *cfg.learn_until) return false;
  update_config(*engine.settings, [](Config& c) { c.baseline.mode = BaselineMode::Enforcing; });
  // Queues the notice once per run, even when a later call finds the mode still learning.
  if (!engine.learning_notice_shown) {
    engine.notices.push_back({std::string(LEARNING_DONE_TITLE), std::string(LEARNING_DONE_BODY)});
    engine.learning_notice_shown = true;
  }
  return true;
}

}  // namespace hm
