#pragma once
// wfp-diag.log: the WFP worker's text log in the data folder, one line per record, only appended to.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "wfp/wfp_error.hpp"

namespace hm {

inline constexpr std::string_view WFP_DIAG_FILE = "wfp-diag.log";

// Appends `line` and "\n", creating the file when missing; opened, written and closed for each
// line. Every error is ignored: the worker goes on without its log.
void append_wfp_diag(const std::filesystem::path& log_path, std::string_view line);

// The worker's lines.
std::string diag_worker_start(FilterMode mode);
std::string diag_apply_start(std::size_t rules, std::size_t countries, std::size_t asns, std::size_t watch);
std::string diag_apply_ok(std::size_t added, std::uint64_t removed, std::uint64_t elapsed_ms);
std::string diag_apply_err(const WfpError& error);
std::string diag_clear_err(const WfpError& error);
std::string diag_pause_err(const WfpError& error);
// The engine went away under the worker's session, in the engine's words.
std::string diag_engine_lost(std::string_view why);
// The GUI's line for a report of drops the engine could not deliver.
std::string diag_drops_lost(std::uint64_t count);

}  // namespace hm
