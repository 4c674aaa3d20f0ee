#pragma once
// Finding the program's filters by their provider key, and removing them: in the worker's
// session (`Clear`, `Pause`), or everything of the program in a session of its own.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/wfp_engine.hpp"
#include "wfp/wfp_error.hpp"
#include "wfp/wfp_session.hpp"

namespace hm {

// Filters asked for per enumeration page.
inline constexpr std::uint32_t FILTER_ENUM_PAGE = 128;

// Every filter of the program's provider on `layer`, of any action.
WfpFilterEnumTemplate own_filters_template(const Guid& layer);

// Ids of every filter of the program on the IPv4 connect layer, then on the IPv6 one, in the
// engine's order. Needs an open session. Any enumeration failure discards what was collected.
// The list is made in `storage`, whose memory a caller may hand over to be used again.
std::expected<std::vector<std::uint64_t>, WfpError> list_own_filter_ids(WfpEngineApi& api, WfpSessionHandle session,
                                                                        std::vector<std::uint64_t> storage = {});

// Deletes every filter of the program in one transaction of the worker's session and empties
// the own-filter-id set; the number of filters deleted.
std::expected<std::uint64_t, WfpError> remove_own_filters(WfpEngine& engine);

// In a cleanup session of its own, deletes every filter, the sublayer and the provider of the
// program; the number of filters deleted, with those the engine took out that no enumeration
// listed (a real engine that lost its own record). Only the session and transaction calls can fail.
// A null `api` (no WFP on this platform) gives `Unsupported`.
std::expected<std::uint64_t, WfpError> remove_all_rules(WfpEngineApi* api);

// In a probe session of its own, the number of persistent filters of the program (left by an
// earlier run); 0 when the session cannot be opened.
std::uint64_t count_leftover_persistent(WfpEngineApi* api);

// "removed {} persistent WFP filters{}" for the command line, suffix " (err: {})" on failure.
// Where `api` has its own words for the failure's status, they stand inside the brackets.
std::string remove_all_rules_report(const std::expected<std::uint64_t, WfpError>& result,
                                    const WfpEngineApi* api = nullptr);
// "Removed {} persistent filters{}" and "Removed {} leftover filters{}" for the status line,
// suffix " ({})" on failure.
std::string removed_persistent_status(const std::expected<std::uint64_t, WfpError>& result,
                                      const WfpEngineApi* api = nullptr);
std::string removed_leftover_status(const std::expected<std::uint64_t, WfpError>& result);

}  // namespace hm
