#pragma once
// Replacing every filter of the program by a new set in one transaction of the worker's session.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "wfp/filter_set.hpp"
#include "wfp/wfp_error.hpp"
#include "wfp/wfp_session.hpp"

namespace hm {

struct InstallCounts {
  std::size_t added = 0;     // filters of the new set now installed
  std::uint64_t removed = 0;  // filters of the program deleted
};

// Opens the session when needed, then in one transaction deletes every filter of the program's
// provider and adds the filters of `set` in order. Only a commit changes what is enforced: on any
// error the previous filters stay in force. During the commit the own-filter-id set holds the old
// and the new ids, after it exactly the new ids.
//
// A filter whose application id cannot be obtained (the executable is gone, or the path is no
// file name at all) is left out, and the rest of the set is installed: one stale path must not
// keep every later rule change from taking effect. wfp-diag.log tells it once per path, when it
// is first left out or for another status, not at every apply while it stays left out.
std::expected<InstallCounts, WfpError> install_filter_set(WfpEngine& engine, const FilterSet& set,
                                                          const std::filesystem::path& log_path);

// "[wfp] filter left out, no app id for {}: 0x{:08X}".
std::string diag_app_id_left_out(std::string_view path, std::uint32_t status);

}  // namespace hm
