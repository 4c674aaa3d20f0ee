#pragma once
// The diagnostic line written when a folder rule picks up an executable it did not know.
#include <filesystem>
#include <string_view>

#include "core/utc_time.hpp"

namespace hm {

struct FolderMatchLog {
  std::filesystem::path path;  // wfp-diag.log in the data folder, shared with the WFP worker
  UtcClock clock;
};

// Appends "<UTC time> kind:"rules" folder rule <folder> matched new exe <exe>"; a file that
// cannot be opened or written loses the line.
void log_folder_rule_match(const FolderMatchLog& log, std::string_view folder, std::string_view exe);

}  // namespace hm
