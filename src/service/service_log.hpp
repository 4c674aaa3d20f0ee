#pragma once
// The engine service's lines for the journal, at most one per user and kind in each interval:
// the first goes out at once, the rest are counted, and the count goes out with the next line of
// that kind once the interval has passed (or with `flush`). A client that repeats what gets a
// line, without end, costs the journal a line per interval, not one per attempt; no user's lines
// hold back another's. Lines no user caused (the service's own threads) are the service's, and
// limited alike.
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

class ServiceLog {
 public:
  using Clock = std::chrono::steady_clock;
  // The user of the lines that are no client's.
  static constexpr uid_t NO_USER = static_cast<uid_t>(-1);
  ServiceLog(std::function<void(std::string_view)> sink, std::chrono::milliseconds interval)
      : sink_(std::move(sink)), interval_(interval) {}

  // `kind` names the reason (the same for every line of it); `text` is what is told.
  void line(uid_t uid, std::string_view kind, std::string text, Clock::time_point now = Clock::now());
  // A line of the user the calling thread serves (see `Serving`), NO_USER on other threads: for
  // code that serves every client alike and does not know whose request it runs.
  void line(std::string_view kind, std::string text);
  // Tells the counts held back for a whole interval.
  void flush(Clock::time_point now);
  std::chrono::milliseconds interval() const { return interval_; }

  // While it lives, the calling thread serves `uid`.
  class Serving {
   public:
    explicit Serving(uid_t uid);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    uid_t before_;
  };

 private:
  struct Entry {
    Clock::time_point told;
    std::uint64_t held_back = 0;
    std::string last_line;
  };
  void tell_locked(Entry& entry, std::string line, Clock::time_point now);

  std::function<void(std::string_view)> sink_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::map<std::pair<uid_t, std::string>, Entry, std::less<>> entries_;
};

}  // namespace hm
