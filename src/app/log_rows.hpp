#pragma once
// The "Log" tab's rows and its CSV export.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/firewall_app.hpp"
#include "log/event_log.hpp"

namespace hm {

inline constexpr std::size_t LOG_TAB_EVENTS = 500;

// The newest 500 events, newest first; with a country, only the events whose connection has
// that code (ASCII case ignored).
std::vector<LogEvent> log_tab_events(const EventLog& log, const std::optional<std::string>& country);

// "NEW", "END ({duration})", "BLOCK", or "BLOCK ×{count}" for the summary of a flood; a block
// with the note that nothing is filtered while nothing is.
std::string log_event_text(const LogEvent& event, bool nothing_filtered);

// Writes every event held in memory to logs/export-*.csv; the status line tells where, or why
// not.
void export_log_csv(FirewallApp& app);

}  // namespace hm
