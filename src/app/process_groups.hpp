#pragma once
// The "Processes" tab's view of the connection table: one group per process name with its
// connections counted by country, and what the rules say about each group's executable.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/connection_rows.hpp"
#include "config/blocklist.hpp"
#include "config/config.hpp"
#include "config/learned_state.hpp"
#include "platform/file_system.hpp"

namespace hm {

struct ProcessGroup {
  std::string exe_path;  // the first non-empty path among the group's connections
  // Country code ("?" for none) -> connections; ascending byte order, so "?" comes first.
  std::map<std::string, std::uint32_t> country_counts;
  bool operator==(const ProcessGroup&) const = default;
};

// By process name, in ascending byte order; two executables of one name share a group.
using ProcessGroups = std::map<std::string, ProcessGroup>;

// With a selected country, only the groups with a connection to it (ASCII case ignored).
ProcessGroups group_processes(const ConnectionTable& table, const std::optional<std::string>& selected_country);

// The groups of `all` with a connection to the selected country (ASCII case ignored).
ProcessGroups narrow_process_groups(const ProcessGroups& all, const std::string& selected_country);

// Every group of a table (told by its view's serial), or those narrowed to the selected
// country, made again only when either moves.
struct ProcessGroupsCache {
  std::uint64_t serial = 0;
  std::optional<std::string> selected_country;
  ProcessGroups narrowed;
};
const ProcessGroups& cached_process_groups(ProcessGroupsCache& cache, std::uint64_t serial, const ProcessGroups& all,
                                           const std::optional<std::string>& selected_country);

std::uint32_t group_total(const ProcessGroup& group);
// The count under the first code equal to `code` ignoring ASCII case; 0 when none is.
std::uint32_t group_count_for(const ProcessGroup& group, std::string_view code);

struct ProcessRuleState {
  bool allowed = false;   // listed for allowlist mode
  bool blocked = false;   // a blocked application, or watched with BlockAll or AllowOnly
  bool watching = false;  // any watch entry
};
ProcessRuleState process_rule_state(const Blocklist& rules, std::string_view exe_path);

// Why the executable is blocked, when a rule says so: "app rule", "folder rule: {}",
// "blocked publisher: {}" or "baseline alert".
std::optional<std::string> block_reason(const Blocklist& rules, const Config& config,
                                        const std::unordered_map<std::string, SignerInfo>& exe_signers,
                                        std::span<const Alert> alerts, std::string_view exe_path,
                                        const FileSystem& fs);

// "signer: checking…" until a result is known, then the result.
std::string signer_text(const std::optional<SignerInfo>& signer);

}  // namespace hm
