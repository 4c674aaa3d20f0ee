#pragma once
// One record of the connection event log.
#include <cstdint>
#include <string_view>

#include "monitor/connection.hpp"

namespace hm {

enum class LogEventKind : std::uint8_t { New = 0, End = 1, Block = 2 };

// "new", "end", "block".
std::string_view log_event_kind_text(LogEventKind kind);

struct LogEvent {
  LogEventKind kind = LogEventKind::New;
  // The lifetime in ms for End, the filter id for Block (0 for a block made by an alert), 0 for New.
  std::uint64_t extra = 0;
  Connection connection;
  // The blocks the record stands for: 1, or more for the summary of a flood (log/block_flood.hpp),
  // which is the last of them.
  std::uint64_t count = 1;

  bool operator==(const LogEvent&) const = default;
};

}  // namespace hm
