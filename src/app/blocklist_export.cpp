/*
 * Names the export file and writes a snapshot of the current rule set, reporting either the
 * failure or the path on the status line.
 */
#include "app/blocklist_export.hpp"

#include "platform/files.hpp"
#include "core/utf8.hpp"

namespace hm {

std::string export_file_name(UtcTime now) { return "blocklist-" + format_utc(now, "%Y%m%d") + ".json"; }

void export_blocklist(FirewallApp& app, const std::filesystem::path& path) {
  const std::string text = blocklist_to_json(blocklist_snapshot(*app.settings));
  if (auto written = write_file_atomic(path, text); !written) {
    app.status_line = "Export failed: " + written.error();
    return;
  }
  // utf8_lossy lets a path that is not valid UTF-8 still appear on the status line.
  app.status_line = "Blocklist exported to " + utf8_lossy(path.string());
}

}  // namespace hm
