#pragma once
// The connection event log: the last EVENT_LOG_CAPACITY events in memory and, when file
// logging is on, one compact JSON line per event in a daily file named by the event's own day.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings_store.hpp"
#include "core/utc_time.hpp"
#include "log/block_flood.hpp"
#include "log/log_event.hpp"
#include "monitor/connection.hpp"

namespace hm {

inline constexpr std::size_t EVENT_LOG_CAPACITY = 2000;

class EventLog {
 public:
  // The logs folder under `data_dir` is made here (a failure only means lines will not be
  // written); the current file is the one of `now`'s UTC day. `file_logging` holds for the
  // whole run.
  EventLog(const std::filesystem::path& data_dir, UtcTime now, bool file_logging);

  std::filesystem::path file_path() const;

  friend void log_connection_event(EventLog& log, const Connection& conn, LogEventKind kind, std::uint64_t extra);
  friend std::vector<LogEvent> recent_events(const EventLog& log, std::size_t n);
  friend void end_flood_second(EventLog& log, UtcTime now);
  friend void write_held_back_blocks(EventLog& log);
  friend class EventLogBatch;

 private:
  // With the mutex held: each event into the file of its day and the ring.
  void append_locked(LogEvent event);
  void append_locked(std::vector<LogEvent> events);

  // Oldest first; filled up to the capacity reserved at construction, then each new event
  // takes the place of the oldest, so it never reallocates.
  std::vector<LogEvent> ring_;
  std::size_t oldest_ = 0;
  std::filesystem::path logs_dir_;
  std::string day_;
  std::filesystem::path file_path_;
  bool file_logging_;
  BlockFlood flood_;
  // Lines held back while a batch is open, all of one file.
  int open_batches_ = 0;
  std::filesystem::path pending_path_;
  std::string pending_;
  mutable std::mutex mutex_;
};

// While a batch is open, the lines of the events logged reach their files when it closes, one
// write per file, instead of one opening of the file per event: a frame that takes in hundreds
// of connection events at once opens the day's file once. The ring has every event at once.
class EventLogBatch {
 public:
  explicit EventLogBatch(EventLog& log);
  ~EventLogBatch();
  EventLogBatch(const EventLogBatch&) = delete;
  EventLogBatch& operator=(const EventLogBatch&) = delete;

 private:
  EventLog& log_;
};

// The log of start-up: file logging as `log_enabled` is in the settings now.
std::shared_ptr<EventLog> open_event_log(const SettingsStore& settings, const std::filesystem::path& data_dir,
                                         UtcTime now);

// Appends one event; the daily file follows the day of the connection's timestamp. File
// errors are ignored: the event still enters the ring. Blocks past the flood rate are held
// back for a summary (log/block_flood.hpp).
void log_connection_event(EventLog& log, const Connection& conn, LogEventKind kind, std::uint64_t extra);

// Once a second is over, the summaries of its flood; called every frame, so that they follow
// even when no further block comes.
void end_flood_second(EventLog& log, UtcTime now);

// At exit: the summaries of the second in progress.
void write_held_back_blocks(EventLog& log);

// At most `n` events, newest first.
std::vector<LogEvent> recent_events(const EventLog& log, std::size_t n);

// "%Y%m%d" of a UTC time.
std::string utc_day_stamp(UtcTime t);

// The event as one compact JSON object, without the line feed; a summary ends with "count".
std::string event_json_line(const LogEvent& event);

}  // namespace hm
