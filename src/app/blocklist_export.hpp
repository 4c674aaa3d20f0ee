#pragma once
// Exporting the rule set to a file of the blocklist.json format, for sharing or backup.
#include <filesystem>
#include <string>

#include "app/firewall_app.hpp"
#include "core/utc_time.hpp"

namespace hm {

// "blocklist-YYYYMMDD.json" with the UTC date of `now`.
std::string export_file_name(UtcTime now);

// Writes the current rule set whole to `path`: a failed write leaves no half-written file and
// any earlier file as it was. The status line says "Blocklist exported to {}" or
// "Export failed: {}".
void export_blocklist(FirewallApp& app, const std::filesystem::path& path);

}  // namespace hm
