/*
 * Turns the in-memory event log into a CSV file. export_events_csv takes every event from
 * recent_events, which come newest first, and walks them backwards so the file runs oldest first.
 * It builds each row with event_csv_line under EVENT_CSV_HEADER and writes the whole text once,
 * with write_file_atomic, into the logs folder. Free-text columns (process, exe, org) pass through
 * spreadsheet_text and then csv_field.
 */
#include "log/csv_export.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "config/csv_field.hpp"
#include "platform/files.hpp"

namespace hm {

namespace {

std::string csv_timestamp(UtcTime t) {
  char millis[8];
  // Milliseconds come from the nanoseconds field by integer division: 123456789 ns gives ".123Z".
  std::snprintf(millis, sizeof millis, ".%03uZ", t.nanos / 1'000'000);
  return format_utc(t, "%Y-%m-%dT%H:%M:%S") + millis;
}

}  // namespace

std::string spreadsheet_text(std::string_view text) {
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@'))
    return "'" + std::string(text);
  return std::string(text);
}

std::string event_csv_line(const LogEvent& event) {
  const Connection& c = event.connection;
  std::string line = csv_timestamp(c.timestamp);
  line += ',';
  line += log_event_kind_text(event.kind);
  // A flood summary carries its count in the kind column, as in "block ×37"; a single block, with
  // count 1, shows only "block".
  if (event.kind == LogEventKind::Block && event.count != 1) line += fmt::format(" ×{}", event.count);
  line += ',';
  // duration_ms is filled only for End and filter_id only for Block. Other kinds leave the column
  // empty but still write its comma, so every row keeps the header's fifteen columns.
  if (event.kind == LogEventKind::End) line += std::to_string(event.extra);
  line += ',';
  if (event.kind == LogEventKind::Block) line += std::to_string(event.extra);
  line += ',';
  line += std::to_string(c.pid);
  line += ',';
  line += csv_field(spreadsheet_text(c.process_name));
  line += ',';
  line += csv_field(spreadsheet_text(c.exe_path));
  line += ',';
  line += proto_label(c.proto);
  line += ',';
  line += to_string(c.local_addr);
  line += ',';
  line += to_string(c.remote_addr);
  line += ',';
  line += std::to_string(c.remote_port);
  line += ',';
  if (c.country) line += *c.country;
  line += ',';
  if (c.asn) line += std::to_string(*c.asn);
  line += ',';
  if (c.org) line += csv_field(spreadsheet_text(*c.org));
  line += ',';
  if (c.state) line += std::to_string(*c.state);
  return line;
}

std::expected<std::filesystem::path, std::string> export_events_csv(const EventLog& log,
                                                                    const std::filesystem::path& data_dir,
                                                                    UtcTime now) {
  std::filesystem::path folder = data_dir / "logs";
  if (std::error_code ec = create_private_folders(folder)) return std::unexpected(ec.message());
  std::filesystem::path path = folder / ("export-" + format_utc(now, "%Y%m%d-%H%M%S") + ".csv");

  // A few thousand lines at most: built whole, then written in one piece.
  std::vector<LogEvent> events = recent_events(log, std::numeric_limits<std::size_t>::max());
  std::string text(EVENT_CSV_HEADER);
  text += '\n';
  // Reverse iteration over the newest-first list writes the rows oldest first.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    text += event_csv_line(*it);
    text += '\n';
  }
  if (auto written = write_file_atomic(path, text); !written) return std::unexpected(written.error());
  return path;
}

}  // namespace hm
