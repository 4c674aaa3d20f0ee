#pragma once
// The "Log" tab's export of the events held in memory as a CSV file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/utc_time.hpp"
#include "log/event_log.hpp"

namespace hm {

// A flood's summary (log/block_flood.hpp) is one row like any block, its kind followed by the
// number of blocks it stands for ("block ×37"), as the Log tab shows it: the export keeps its
// fifteen columns for the programs that read it.
inline constexpr std::string_view EVENT_CSV_HEADER =
    "timestamp,kind,duration_ms,filter_id,pid,process,exe,proto,local,remote_ip,remote_port,country,asn,org,tcp_state";

// One record as a CSV line, without the line feed.
std::string event_csv_line(const LogEvent& event);

// A text that a spreadsheet would read as a formula (it starts with "=", "+", "-" or "@")
// gets a leading single quote, so it shows as text.
std::string spreadsheet_text(std::string_view text);

// Writes every event of `log`, oldest first, to <data_dir>/logs/export-%Y%m%d-%H%M%S.csv
// named by `now`; gives the file's path or the text of the first error.
std::expected<std::filesystem::path, std::string> export_events_csv(const EventLog& log,
                                                                    const std::filesystem::path& data_dir,
                                                                    UtcTime now);

}  // namespace hm
