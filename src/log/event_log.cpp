/*
 * Keeps the connection event log behind one mutex. The free functions and EventLogBatch take the
 * lock, then call append_locked. append_locked puts each event into a ring of EVENT_LOG_CAPACITY
 * entries and, with file logging on, writes a JSON line to the daily file of the event's own UTC
 * day. Blocks first pass the flood filter, whose finished summaries are appended before the new
 * block. While any batch is open, lines for one file collect in pending_ and are written when the
 * last batch closes or the file changes.
 */
#include "log/event_log.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "core/json_writer.hpp"

namespace hm {

namespace {

std::filesystem::path daily_file(const std::filesystem::path& logs_dir, std::string_view day) {
  return logs_dir / ("connections-" + std::string(day) + ".jsonl");
}

// Appends the held-back lines (a line feed between two) in one write; errors lose them.
void write_pending(std::string& pending, const std::filesystem::path& path) {
  // With nothing held back, no file is touched.
  if (pending.empty()) return;
  (void)append_line(path, pending);
  pending.clear();
}

}  // namespace

std::string_view log_event_kind_text(LogEventKind kind) {
  switch (kind) {
    case LogEventKind::New: return "new";
    case LogEventKind::End: return "end";
    case LogEventKind::Block: return "block";
  }
  // Reached only by a value outside the three enumerators, which falls back to "new".
  return "new";
}

std::string utc_day_stamp(UtcTime t) { return format_utc(t, "%Y%m%d"); }

EventLog::EventLog(const std::filesystem::path& data_dir, UtcTime now, bool file_logging)
    : logs_dir_(data_dir / "logs"), day_(utc_day_stamp(now)), file_logging_(file_logging) {
  ring_.reserve(EVENT_LOG_CAPACITY);
  (void)create_private_folders(logs_dir_);
  file_path_ = daily_file(logs_dir_, day_);
}

std::filesystem::path EventLog::file_path() const {
  std::lock_guard lock(mutex_);
  return file_path_;
}

std::shared_ptr<EventLog> open_event_log(const SettingsStore& settings, const std::filesystem::path& data_dir,
                                         UtcTime now) {
  return std::make_shared<EventLog>(data_dir, now, config_snapshot(settings).log_enabled);
}

void EventLog::append_locked(LogEvent event) {
  std::string day = utc_day_stamp(event.connection.timestamp);
  // The day comes from the event's timestamp, not the clock. An event stamped after UTC midnight
  // moves file_path_ to the next day's file, and an earlier-stamped one moves it back.
  if (day != day_) {
    day_ = std::move(day);
    file_path_ = daily_file(logs_dir_, day_);
  }
  if (file_logging_) {
    if (open_batches_ == 0) {
      (void)append_line(file_path_, event_json_line(event));
    } else {
      // pending_ holds the lines of one file only. When the file changes during a batch, the lines
      // gathered so far go to the old file before gathering starts for the new one.
      if (pending_path_ != file_path_) {
        write_pending(pending_, pending_path_);
        pending_path_ = file_path_;
      }
      // A line feed goes only between lines, so pending_ never ends with one.
      if (!pending_.empty()) pending_ += '\n';
      pending_ += event_json_line(event);
    }
  }
  // Until the ring is full, events are pushed into the reserved capacity; after that, slot oldest_
  // is overwritten and oldest_ moves on. With capacity 2000, the 2001st event replaces index 0 and
  // oldest_ becomes 1.
  if (ring_.size() < EVENT_LOG_CAPACITY) {
    ring_.push_back(std::move(event));
  } else {
    ring_[oldest_] = std::move(event);
    oldest_ = (oldest_ + 1) % EVENT_LOG_CAPACITY;
  }
}

void EventLog::append_locked(std::vector<LogEvent> events) {
  for (LogEvent& event : events) append_locked(std::move(event));
}

void log_connection_event(EventLog& log, const Connection& conn, LogEventKind kind, std::uint64_t extra) {
  std::lock_guard lock(log.mutex_);
  LogEvent event{kind, extra, conn};
  if (kind == LogEventKind::Block) {
    // Summaries of seconds before this block's second go in first, so they stay ahead of it. When
    // admit refuses the block, it is held back by the flood and not appended now.
    log.append_locked(log.flood_.advance_to(conn.timestamp.secs));
    if (!log.flood_.admit(event)) return;
  }
  log.append_locked(std::move(event));
}

void end_flood_second(EventLog& log, UtcTime now) {
  std::lock_guard lock(log.mutex_);
  log.append_locked(log.flood_.advance_to(now.secs));
}

void write_held_back_blocks(EventLog& log) {
  std::lock_guard lock(log.mutex_);
  log.append_locked(log.flood_.take_summaries());
}

EventLogBatch::EventLogBatch(EventLog& log) : log_(log) {
  std::lock_guard lock(log_.mutex_);
  ++log_.open_batches_;
}

EventLogBatch::~EventLogBatch() {
  std::lock_guard lock(log_.mutex_);
  // Nested batches only count down; the last one to close writes the held-back lines.
  if (--log_.open_batches_ == 0) write_pending(log_.pending_, log_.pending_path_);
}

std::vector<LogEvent> recent_events(const EventLog& log, std::size_t n) {
  std::lock_guard lock(log.mutex_);
  std::size_t size = log.ring_.size();
  std::size_t count = std::min(n, size);
  std::vector<LogEvent> out;
  out.reserve(count);
  // The newest event sits just before oldest_. With size 2000 and oldest_ 5, i=0 reads index 4 and
  // i=5 reads index 1999. Before the ring fills, oldest_ stays 0, so i=0 reads the last pushed
  // event.
  for (std::size_t i = 0; i < count; ++i) out.push_back(log.ring_[(log.oldest_ + size - 1 - i) % size]);
  return out;
}

std::string event_json_line(const LogEvent& event) {
  const Connection& c = event.connection;
  JsonWriter w(JsonWriter::Style::Compact);
  w.begin_object();
  w.key("kind");
  w.string(log_event_kind_text(event.kind));
  if (event.kind == LogEventKind::End) {
    w.key("duration_ms");
    w.u64(event.extra);
  } else if (event.kind == LogEventKind::Block) {
    w.key("filter_id");
    w.u64(event.extra);
  }
  w.key("timestamp");
  w.string(format_rfc3339(c.timestamp));
  w.key("pid");
  w.u64(c.pid);
  w.key("process_name");
  w.string(c.process_name);
  w.key("exe_path");
  w.string(c.exe_path);
  w.key("proto");
  w.string(proto_name(c.proto));
  w.key("local_addr");
  w.string(to_string(c.local_addr));
  w.key("remote_addr");
  w.string(to_string(c.remote_addr));
  w.key("remote_port");
  w.u64(c.remote_port);
  w.key("country");
  if (c.country) w.string(*c.country); else w.null();
  w.key("state");
  if (c.state) w.u64(*c.state); else w.null();
  w.key("asn");
  if (c.asn) w.u64(*c.asn); else w.null();
  w.key("org");
  if (c.org) w.string(*c.org); else w.null();
  // Last, so that every reader of the usual keys reads a summary as one block.
  if (event.count != 1) {
    w.key("count");
    w.u64(event.count);
  }
  w.end_object();
  return w.take();
}

}  // namespace hm
