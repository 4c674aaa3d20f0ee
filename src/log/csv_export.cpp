#include "log/csv_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "config/csv_field.hpp"

namespace hm {

namespace {

std::string csv_timestamp(UtcTime t) {
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03uZ", t.nanos / 1'000'000);
  return format_utc(t, "%Y-%m-%dT%H:%M:%S") + millis;
}

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
  line += ',';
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
  line += c.proto == Proto::Tcp ? "TCP" : "UDP";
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
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::path path = folder / ("export-" + format_utc(now, "%Y%m%d-%H%M%S") + ".csv");

  std::vector<LogEvent> events = recent_events(log, std::numeric_limits<std::size_t>::max());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string line(EVENT_CSV_HEADER);
  line += '\n';
  bool ok = write_all(fd, line);
  for (auto it = events.rbegin(); ok && it != events.rend(); ++it) {
    line = event_csv_line(*it);
    line += '\n';
    ok = write_all(fd, line);
  }
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return std::unexpected(errno_text(error));
  return path;
}

}  // namespace hm
