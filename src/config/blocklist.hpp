#pragma once
// The rule set and blocklist.json (also the format of an exported rule set).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/watch_entry.hpp"
#include "core/json_reader.hpp"
#include "core/utc_time.hpp"

namespace hm {

// Legacy: blocks an application except towards the listed countries.
struct AppRule {
  std::string exe_path;
  std::vector<std::string> countries;
  AppRuleKind kind = AppRuleKind::Exe;
  bool operator==(const AppRule&) const = default;
};

// Legacy "no internet" rule with its country and AS number exceptions.
struct AppBlock {
  std::string exe_path;
  std::vector<std::string> exceptions_cc;
  std::vector<std::uint32_t> exceptions_asn;
  AppRuleKind kind = AppRuleKind::Exe;
  bool operator==(const AppBlock&) const = default;
};

struct FeedState {
  std::string name;
  bool enabled = false;
  bool operator==(const FeedState&) const = default;
};

struct Blocklist {
  std::vector<std::string> countries;
  std::vector<AppRule> app_rules;
  std::vector<std::uint32_t> asns;
  std::vector<FeedState> feeds;
  std::vector<AppBlock> blocked_apps;
  std::vector<std::string> allowed_apps;
  std::vector<WatchEntry> watch;
  std::uint64_t watch_next_id = 0;
  bool operator==(const Blocklist&) const = default;
};

// The largest blocklist.json that is read at start: a real one holds kilobytes, and even
// thousands of watch entries with full snapshots stay far below it. A larger file, or one that is
// not a regular file (a FIFO, a device), cannot be read.
inline constexpr std::size_t BLOCKLIST_FILE_MAX_BYTES = std::size_t{64} << 20;

// `now` gives `created` and `updated` to watch entries whose file leaves them out.
std::expected<Blocklist, JsonError> parse_blocklist(std::string_view text, const UtcClock& now = system_utc_clock());
std::string blocklist_to_json(const Blocklist& blocklist);
// Writes blocklist.json whole (its folder created first).
std::expected<void, std::string> save_blocklist(const std::filesystem::path& path, const Blocklist& blocklist);

}  // namespace hm
