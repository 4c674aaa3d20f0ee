/*
 * Formats one diagnostic line stamped with the log's clock in UTC and appends it to the log's
 * path, ignoring any append failure.
 */
#include "config/folder_match_log.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"

namespace hm {

void log_folder_rule_match(const FolderMatchLog& log, std::string_view folder, std::string_view exe) {
  const std::string line = fmt::format("{} kind:\"rules\" folder rule {} matched new exe {}",
                                       format_utc(log.clock(), "%Y-%m-%dT%H:%M:%SZ"), folder, exe);
  (void)append_line(log.path, line);
}

}  // namespace hm
