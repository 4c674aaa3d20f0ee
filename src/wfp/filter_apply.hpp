#pragma once
// One apply: build the whole filter set from the stored inputs and make it the installed set.
#include <filesystem>
#include <optional>
#include <span>

#include "platform/file_system.hpp"
#include "wfp/filter_build.hpp"
#include "wfp/filter_inputs.hpp"
#include "wfp/wfp_session.hpp"
#include "wfp/wfp_status.hpp"

namespace hm {

// Sets `applying` for its duration. On success the new set is enforced, `filter_count` holds
// the number of filters added and wfp-diag.log has the start and ok lines; on failure the
// previous filters stay in force, `filter_count` keeps its value and the log has the start and
// err lines. The log and the cells (with the failure's text) are what the user sees; the
// failure is also returned, for the worker to tell an engine that is not there from the rest.
// `set` is the storage the filters are built in, kept by the caller across applies; its
// contents are replaced.
std::optional<WfpError> apply_filter_set(WfpEngine& engine, const FileSystem& fs, const RuleSet& rules,
                      std::span<const AlertBlock> alert_blocks, const AppLists& app_lists, WfpStatus& status,
                      const std::filesystem::path& log_path, FilterSet& set);

}  // namespace hm
