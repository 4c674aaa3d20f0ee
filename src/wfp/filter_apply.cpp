/*
 * Runs one filter apply: it rebuilds the set in the caller's storage, logs the start, installs the
 * set, then records the outcome in the status cells and the diag log.
 */
#include "wfp/filter_apply.hpp"

#include <chrono>

#include "wfp/filter_install.hpp"
#include "wfp/wfp_diag.hpp"

namespace hm {

std::optional<WfpError> apply_filter_set(WfpEngine& engine, const FileSystem& fs, const RuleSet& rules,
                      std::span<const AlertBlock> alert_blocks, const AppLists& app_lists, WfpStatus& status,
                      const std::filesystem::path& log_path, FilterSet& set) {
  status.applying = true;
  const auto start = std::chrono::steady_clock::now();

  // A rule set without tables is built against one shared, empty IpTables, so the build always
  // gets a table object.
  static const IpTables no_tables;
  const Blocklist& blocklist = rules.blocklist;
  rebuild_filter_set(set, blocklist, rules.tables ? *rules.tables : no_tables, rules.allowlist, alert_blocks, app_lists,
                     fs);
  append_wfp_diag(log_path, diag_apply_start(set.filters.size(), blocklist.countries.size(), blocklist.asns.size(),
                                             blocklist.watch.size()));

  // Both exits clear applying. filter_count changes only on success, where it takes the number of
  // filters added.
  auto installed = install_filter_set(engine, set, log_path);
  if (!installed) {
    append_wfp_diag(log_path, diag_apply_err(installed.error()));
    status.record_apply_failure(to_string(installed.error(), engine.api.get()));
    status.applying = false;
    return installed.error();
  }
  status.filter_count = static_cast<std::uint32_t>(installed->added);
  status.record_apply_success();
  // Measured from before the rebuild, so the reported time covers both building and installing.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  append_wfp_diag(log_path, diag_apply_ok(installed->added, installed->removed,
                                          static_cast<std::uint64_t>(elapsed.count())));
  status.applying = false;
  return std::nullopt;
}

}  // namespace hm
