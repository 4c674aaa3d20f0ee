/*
 * Converts between UTC instants, held as whole seconds since 1970-01-01 plus a nanosecond part,
 * and calendar fields or text. Day counts go through a pair of proleptic Gregorian conversions
 * that start the year in March, so a leap day falls at the year's end. floor_div is used wherever
 * a count may be negative, which keeps the nanosecond part in 0..999999999 before 1970.
 * parse_rfc3339 reads field by field through Scanner and checks the whole date and its writable
 * range last. format_rfc3339 builds on format_utc, a small strftime-like formatter.
 */
#include "core/utc_time.hpp"

#include <chrono>
#include <cstdio>

namespace hm {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kSecsPerDay = 86'400;

// Rounds toward minus infinity where / truncates toward zero, so floor_div(-1, 1000000000) is -1,
// not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day is
  // the last day of its year.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Gives the day of that March-based year; (153*mp+2)/5 is the number of days before month index
  // mp, with March as 0.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. The subtraction makes 1970-01-01 day 0: that date gives y
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097+135080 is 719468.
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The divisions correct for leap days so that dividing by 365 gives the year within the era.
  // Tracing day 0: z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10 give 1970-01-01.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March: 0 to 9 are March to December, and 10 and 11 are January and
  // February of the next year.
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Year 0 counts as a leap year, being divisible by 400.
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the bounds of four-digit years.
const std::int64_t kFirstWritableSec = days_from_civil(0, 1, 1) * kSecsPerDay;
const std::int64_t kLastWritableSec = days_from_civil(9999, 12, 31) * kSecsPerDay + kSecsPerDay - 1;

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text with the error kinds of the RFC 3339 reader.
struct Scanner {
  std::string_view rest;

  // Reads exactly count digits as one number. With fewer characters left, a non-digit among them
  // is reported before the shortage, so "2" and "2x" fail with different kinds. Nothing is
  // consumed on failure.
  std::expected<unsigned, std::string> digits(std::size_t count) {
    if (rest.size() < count) {
      for (char c : rest)
        if (c < '0' || c > '9') return std::unexpected("input contains invalid characters");
      return std::unexpected("premature end of input");
    }
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = rest[i];
      if (c < '0' || c > '9') return std::unexpected("input contains invalid characters");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    rest.remove_prefix(count);
    return value;
  }

  std::expected<void, std::string> expect(char c) {
    if (rest.empty()) return std::unexpected("premature end of input");
    if (rest.front() != c) return std::unexpected("input contains invalid characters");
    rest.remove_prefix(1);
    return {};
  }
};

// Declares var##_result and var in the enclosing scope, so each use needs its own name. An error
// is passed up unchanged.
#define HM_TRY(var, expr)              \
  auto var##_result = (expr);          \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *var##_result

}  // namespace

UtcTime UtcTime::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Floor division keeps the nanosecond part in range before 1970 too: -1 ns gives secs -1 and
  // nanos 999999999.
  return UtcTime{floor_div(ns, kNanosPerSec), static_cast<std::uint32_t>(ns - floor_div(ns, kNanosPerSec) * kNanosPerSec)};
}

UtcTime add_seconds(UtcTime t, std::int64_t seconds) { return UtcTime{t.secs + seconds, t.nanos}; }

UtcTime add_millis(UtcTime t, std::int64_t millis) {
  // Whole seconds of millis go straight to secs, and the remainder joins total, which lies in (-1
  // s, 2 s); floor_div then carries it. For nanos 200000000 and millis -300, total is -100000000,
  // the carry is -1 and nanos ends as 900000000.
  std::int64_t total = static_cast<std::int64_t>(t.nanos) + (millis % 1000) * 1'000'000;
  std::int64_t secs = t.secs + millis / 1000 + floor_div(total, kNanosPerSec);
  return UtcTime{secs, static_cast<std::uint32_t>(total - floor_div(total, kNanosPerSec) * kNanosPerSec)};
}

std::int64_t whole_seconds_between(UtcTime earlier, UtcTime later) {
  std::int64_t secs = later.secs - earlier.secs;
  // Borrows a second when the later nanosecond part is smaller, so 10.9 s to 12.1 s gives 1.
  if (later.nanos < earlier.nanos) --secs;
  return secs;
}

std::int64_t millis_between(UtcTime earlier, UtcTime later) {
  // The nanoseconds' difference lies in (-1 s, 1 s); rounding it down on its own rounds the
  // whole difference down, since the seconds' part is a whole number of milliseconds.
  return (later.secs - earlier.secs) * 1000 +
         floor_div(static_cast<std::int64_t>(later.nanos) - static_cast<std::int64_t>(earlier.nanos), 1'000'000);
}

CivilTime to_civil(UtcTime t) {
  CivilTime c;
  std::int64_t days = floor_div(t.secs, kSecsPerDay);
  // floor_div keeps rem in 0..86399, so a time before 1970 still gets hour, minute and second in
  // range.
  std::int64_t rem = t.secs - days * kSecsPerDay;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.nanos = t.nanos;
  return c;
}

std::int64_t civil_to_unix(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                           unsigned second) {
  return days_from_civil(year, month, day) * kSecsPerDay + hour * 3600 + minute * 60 + second;
}

std::string format_rfc3339(UtcTime t) {
  std::string out = format_utc(t, "%Y-%m-%dT%H:%M:%S");
  // The fraction uses the fewest of 3, 6 or 9 digits that show it exactly: 120000000 ns gives
  // .120, 1500 ns gives .000001500, and zero gives no fraction.
  char frac[16] = "";
  if (t.nanos == 0) {
  } else if (t.nanos % 1'000'000 == 0) {
    std::snprintf(frac, sizeof frac, ".%03u", t.nanos / 1'000'000);
  } else if (t.nanos % 1'000 == 0) {
    std::snprintf(frac, sizeof frac, ".%06u", t.nanos / 1'000);
  } else {
    std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
  }
  out += frac;
  out += 'Z';
  return out;
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text) {
  Scanner s{text};
  if (s.rest.size() < 4) {
    for (char c : s.rest)
      if (c < '0' || c > '9') return std::unexpected("input contains invalid characters");
    return std::unexpected("premature end of input");
  }
  HM_TRY(year, s.digits(4));
  if (auto r = s.expect('-'); !r) return std::unexpected(r.error());
  HM_TRY(month, s.digits(2));
  if (month < 1 || month > 12) return std::unexpected("input is out of range");
  if (auto r = s.expect('-'); !r) return std::unexpected(r.error());
  HM_TRY(day, s.digits(2));
  if (day < 1 || day > 31) return std::unexpected("input is out of range");
  if (s.rest.empty()) return std::unexpected("premature end of input");
  // The date and the time may be separated by T, t or a space.
  if (s.rest.front() != 'T' && s.rest.front() != 't' && s.rest.front() != ' ')
    return std::unexpected("input contains invalid characters");
  s.rest.remove_prefix(1);
  HM_TRY(hour, s.digits(2));
  if (hour > 23) return std::unexpected("input is out of range");
  if (auto r = s.expect(':'); !r) return std::unexpected(r.error());
  HM_TRY(minute, s.digits(2));
  if (minute > 59) return std::unexpected("input is out of range");
  if (auto r = s.expect(':'); !r) return std::unexpected(r.error());
  HM_TRY(second, s.digits(2));
  if (second > 60) return std::unexpected("input is out of range");

  std::uint32_t nanos = 0;
  if (!s.rest.empty() && s.rest.front() == '.') {
    s.rest.remove_prefix(1);
    std::size_t n = 0;
    std::uint32_t scale = 100'000'000;
    // Fraction digits fill nanoseconds from tenths downward. Digits past the ninth are truncated,
    // not rounded, so .1234567899 gives 123456789.
    while (n < s.rest.size() && s.rest[n] >= '0' && s.rest[n] <= '9') {
      if (n < 9) {
        nanos += static_cast<std::uint32_t>(s.rest[n] - '0') * scale;
        scale /= 10;
      }
      ++n;  // digits past the ninth are read and ignored
    }
    // A point must be followed by at least one digit.
    if (n == 0) return std::unexpected(s.rest.empty() ? "premature end of input" : "input contains invalid characters");
    s.rest.remove_prefix(n);
  }

  std::int64_t offset = 0;
  if (s.rest.empty()) return std::unexpected("premature end of input");
  char sign = s.rest.front();
  if (sign == 'Z' || sign == 'z') {
    s.rest.remove_prefix(1);
  } else if (sign == '+' || sign == '-') {
    s.rest.remove_prefix(1);
    HM_TRY(off_h, s.digits(2));
    if (auto r = s.expect(':'); !r) return std::unexpected(r.error());
    HM_TRY(off_m, s.digits(2));
    if (off_h > 23 || off_m > 59) return std::unexpected("input is out of range");
    offset = (static_cast<std::int64_t>(off_h) * 60 + off_m) * 60;
    if (sign == '-') offset = -offset;
  } else {
    return std::unexpected("input contains invalid characters");
  }
  if (!s.rest.empty()) return std::unexpected("trailing input");
  // A day that its month does not have (February 30) is out of range like a day 32: one rule
  // for every impossible date. Each field's own range is checked as it is read, the date as a
  // whole once the text has been read, so a text of the wrong form reports its form first.
  if (day > days_in_month(year, month)) return std::unexpected("input is out of range");

  // A leap second (":60") is kept as the last nanosecond-exact instant of its minute's second 59
  // plus one: the next whole second.
  std::int64_t secs = civil_to_unix(year, month, day, hour, minute, second == 60 ? 59 : second);
  if (second == 60) secs += 1;
  // An offset says how far local time is ahead of UTC, so it is subtracted: 10:00:00+02:00 becomes
  // 08:00:00Z.
  secs -= offset;
  // Stored timestamps have four-digit years: a time that the offset (or a leap second) moves out
  // of the years 0000 to 9999 could not be written back in a form that reads, so it is refused.
  if (secs < kFirstWritableSec || secs > kLastWritableSec) return std::unexpected("input is out of range");
  return UtcTime{secs, nanos};
}

std::string format_utc(UtcTime t, std::string_view format) {
  CivilTime c = to_civil(t);
  std::string out;
  char buf[32];
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A % at the very end of the format is copied unchanged.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'Y': std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year)); break;
      case 'y': std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(((c.year % 100) + 100) % 100)); break;
      case 'm': std::snprintf(buf, sizeof buf, "%02u", c.month); break;
      case 'd': std::snprintf(buf, sizeof buf, "%02u", c.day); break;
      case 'e': std::snprintf(buf, sizeof buf, "%2u", c.day); break;
      case 'H': std::snprintf(buf, sizeof buf, "%02u", c.hour); break;
      case 'M': std::snprintf(buf, sizeof buf, "%02u", c.minute); break;
      case 'S': std::snprintf(buf, sizeof buf, "%02u", c.second); break;
      case 'j': {
        auto doy = days_from_civil(c.year, c.month, c.day) - days_from_civil(c.year, 1, 1) + 1;
        std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(doy));
        break;
      }
      case 'a': {
        // Day 0 was a Thursday, index 4. Adding 7 makes the remainder of a negative day count
        // non-negative: day -1 gives 10 % 7 = 3, Wednesday.
        auto wd = ((floor_div(t.secs, kSecsPerDay) % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
        std::snprintf(buf, sizeof buf, "%s", kWeekdays[wd]);
        break;
      }
      case 'b': std::snprintf(buf, sizeof buf, "%s", kMonths[c.month - 1]); break;
      // Composite specifiers recurse and then continue, skipping the shared append of buf.
      case 'F': out += format_utc(t, "%Y-%m-%d"); continue;
      case 'T': out += format_utc(t, "%H:%M:%S"); continue;
      case 's': std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t.secs)); break;
      case '%': std::snprintf(buf, sizeof buf, "%%"); break;
      // An unknown specifier is written back with its percent sign, so %Q stays %Q.
      default: std::snprintf(buf, sizeof buf, "%%%c", format[i]); break;
    }
    out += buf;
  }
  return out;
}

}  // namespace hm
