/*
 * Builds the Log tab's rows from the event log: the newest events, filtered by the selected
 * country; a label for each event; and a CSV export that reports its result in the status line.
 */
#include "app/log_rows.hpp"

#include <fmt/format.h>

#include "app/display_text.hpp"
#include "app/not_filtering.hpp"
#include "core/text.hpp"
#include "log/csv_export.hpp"

namespace hm {

std::vector<LogEvent> log_tab_events(const EventLog& log, const std::optional<std::string>& country) {
  std::vector<LogEvent> events = recent_events(log, LOG_TAB_EVENTS);
  if (country) {
    std::erase_if(events, [&](const LogEvent& e) {
      // Once a country is selected, an event whose connection has no country is dropped.
      return !(e.connection.country && ascii_iequals(*e.connection.country, *country));
    });
  }
  return events;
}

std::string log_event_text(const LogEvent& event, bool nothing_filtered) {
  switch (event.kind) {
    case LogEventKind::New: return "NEW";
    case LogEventKind::End: return fmt::format("END ({})", format_duration(event.extra));
    case LogEventKind::Block:
      // A count of 1 reads "BLOCK" and a count of 3 reads "BLOCK ×3", before block_text adds its
      // note.
      return block_text(event.count == 1 ? "BLOCK" : fmt::format("BLOCK ×{}", event.count), nothing_filtered);
  }
  // Reached only for a kind outside the three cases, which gets empty text.
  return {};
}

void export_log_csv(FirewallApp& app) {
  // The export takes its file name time from the platform's UTC clock, so tests can fix it.
  const auto written = export_events_csv(*app.event_log, app.platform.data_dir, app.platform.utc_clock());
  app.status_line = written ? fmt::format("CSV: {}", written->string())
                            : fmt::format("CSV export failed: {}", written.error());
}

}  // namespace hm
