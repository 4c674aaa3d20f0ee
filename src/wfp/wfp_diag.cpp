/*
 * Builds the WFP worker's log lines and appends them to the log file. Each `diag_` function only
 * formats text beginning with "[wfp]", and `append_wfp_diag` writes one such line.
 */
#include "wfp/wfp_diag.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"

namespace hm {

// `append_line`'s result is discarded, so a failed write never reaches the worker.
void append_wfp_diag(const std::filesystem::path& log_path, std::string_view line) {
  (void)append_line(log_path, line);
}

std::string diag_worker_start(FilterMode mode) { return fmt::format("[wfp] worker start, mode={}", to_string(mode)); }

std::string diag_apply_start(std::size_t rules, std::size_t countries, std::size_t asns, std::size_t watch) {
  return fmt::format("[wfp] apply start, rules={}, blocklist countries={}, asns={}, watch={}", rules, countries, asns,
                     watch);
}

std::string diag_apply_ok(std::size_t added, std::uint64_t removed, std::uint64_t elapsed_ms) {
  return fmt::format("[wfp] apply ok, added={} removed={} elapsed_ms={}", added, removed, elapsed_ms);
}

// The three error lines differ only in the operation word. They use `to_string` without an api, so
// the failure always appears as a call name and a hex status.
std::string diag_apply_err(const WfpError& error) { return "[wfp] apply err: " + to_string(error); }
std::string diag_clear_err(const WfpError& error) { return "[wfp] clear err: " + to_string(error); }
std::string diag_pause_err(const WfpError& error) { return "[wfp] pause err: " + to_string(error); }

std::string diag_engine_lost(std::string_view why) {
  return fmt::format("[wfp] engine lost: {}; the rules go back in once it answers", why);
}

std::string diag_drops_lost(std::uint64_t count) {
  return fmt::format("[wfp] drop events lost: {} (counted as blocked today)", count);
}

}  // namespace hm
