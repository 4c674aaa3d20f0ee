#pragma once
// UTC time with nanosecond resolution and its RFC 3339 and strftime-style texts.
// Seconds are kept in 64 bits beside the nanoseconds, so the range is not that of a
// 64-bit nanosecond count.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace hm {

struct UtcTime {
  std::int64_t secs = 0;    // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  static UtcTime now();
  auto operator<=>(const UtcTime&) const = default;
};

// Source of the current UTC time; injected where timers must be testable.
using UtcClock = std::function<UtcTime()>;
inline UtcClock system_utc_clock() { return [] { return UtcTime::now(); }; }

UtcTime add_seconds(UtcTime t, std::int64_t seconds);
UtcTime add_millis(UtcTime t, std::int64_t millis);
// `later - earlier` in whole seconds and in whole milliseconds, both rounded toward negative
// infinity.
std::int64_t whole_seconds_between(UtcTime earlier, UtcTime later);
std::int64_t millis_between(UtcTime earlier, UtcTime later);

struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};
CivilTime to_civil(UtcTime t);
// Seconds since the epoch of a proleptic Gregorian date and time in UTC (no range checks).
std::int64_t civil_to_unix(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                           unsigned second);

// "YYYY-MM-DDTHH:MM:SSZ", with ".fff", ".ffffff" or ".fffffffff" before the "Z" when the
// fraction is not zero (the fewest of 3, 6 or 9 digits that hold it exactly).
std::string format_rfc3339(UtcTime t);

// Any RFC 3339 date-time (separator "T", "t" or " ", offset "Z", "z" or "+HH:MM"/"-HH:MM"),
// converted to UTC. Errors: "input contains invalid characters", "premature end of input",
// "trailing input", and "input is out of range" for a field outside its range, a date that
// does not exist (February 30 as well as day 32) and a time that the offset moves out of the
// years 0000 to 9999 (format_rfc3339 writes only four-digit years).
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// strftime-style text in UTC. Supports %Y %m %d %H %M %S %y %j %a %b %e %F %T %s and %%.
std::string format_utc(UtcTime t, std::string_view format);

}  // namespace hm
