#pragma once
// Watch entries: a watched executable or folder with its policy and learning snapshot.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ip_addr.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/utc_time.hpp"

namespace hm {

enum class AppRuleKind { Exe, Folder };
inline constexpr std::array<std::string_view, 2> kAppRuleKindNames = {"Exe", "Folder"};

struct WatchPolicy {
  enum class Mode { BlockAll, AllowOnly, Watch };
  Mode mode = Mode::Watch;
  // Used by AllowOnly only.
  std::vector<std::string> countries;
  std::vector<std::uint32_t> asns;

  static WatchPolicy block_all() { return {Mode::BlockAll, {}, {}}; }
  static WatchPolicy watch() { return {Mode::Watch, {}, {}}; }
  static WatchPolicy allow_only(std::vector<std::string> countries, std::vector<std::uint32_t> asns) {
    return {Mode::AllowOnly, std::move(countries), std::move(asns)};
  }
  bool operator==(const WatchPolicy&) const = default;
};

struct AppSnapshot {
  UtcTime taken_at;
  std::set<std::string> countries;
  std::set<std::uint32_t> asns;
  std::set<std::uint16_t> ports;
  std::set<IpAddr> remotes;
  std::uint64_t connections_seen = 0;
  std::optional<UtcTime> learning_until;  // absent once learning has ended

  bool operator==(const AppSnapshot&) const = default;
};

struct WatchEntry {
  std::uint64_t id = 0;
  std::string path;
  AppRuleKind kind = AppRuleKind::Exe;
  std::optional<std::string> label;
  WatchPolicy policy;
  std::optional<AppSnapshot> snapshot;
  bool auto_block_deviations = false;
  UtcTime created;
  UtcTime updated;

  bool operator==(const WatchEntry&) const = default;
};

inline constexpr std::int64_t SNAPSHOT_LEARN_SECS = 600;

// Gives the entry a new learning snapshot starting at `now`, replacing any it had.
void start_snapshot(WatchEntry& entry, UtcTime now);

// The id rule: the counter moves up by one and the new entry takes its value; at the largest
// value the counter stays and every new entry takes that value.
std::uint64_t take_next_watch_id(std::uint64_t& watch_next_id);

JsonResult<AppRuleKind> read_app_rule_kind(JsonReader& reader);
void write_app_rule_kind(JsonWriter& writer, std::string_view key, AppRuleKind kind);

// A watch entry; `now` is taken for `created` and `updated` when the file leaves them out.
JsonResult<WatchEntry> read_watch_entry(JsonReader& reader, const UtcClock& now);
void write_watch_entry(JsonWriter& writer, const WatchEntry& entry);

}  // namespace hm
