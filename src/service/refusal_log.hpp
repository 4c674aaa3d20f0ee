#pragma once
// Lines about connections the service refused or ended, at most one per user and kind in each
// interval: the first goes out at once, the rest are counted, and the count goes out with the
// next line of that kind once the interval has passed (or with `flush`). A client that retries
// without end costs the journal a line per interval, not one per attempt. Root's clients are told
// every time: they are the administrator's own.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace hm {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  // The user of lines that are no connection's (the service could not accept one).
  static constexpr uid_t NO_USER = static_cast<uid_t>(-1);
  RefusalLog(std::function<void(std::string_view)> log, std::chrono::milliseconds interval)
      : log_(std::move(log)), interval_(interval) {}

  // `kind` names the reason (the same for every line of it); `line` is what is told.
  void refused(uid_t uid, std::string_view kind, std::string line, Clock::time_point now);
  // Tells the counts held back for a whole interval.
  void flush(Clock::time_point now);
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  struct Entry {
    Clock::time_point told;
    std::uint64_t held_back = 0;
    std::string last_line;
  };
  void tell_locked(Entry& entry, std::string line, Clock::time_point now);

  std::function<void(std::string_view)> log_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::map<std::pair<uid_t, std::string>, Entry, std::less<>> entries_;
};

}  // namespace hm
