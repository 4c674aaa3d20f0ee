/*
 * Limits refusal lines to one per user and kind in each interval. `refused` tells the first line
 * at once and counts the later ones, keeping only the newest text. `tell_locked` adds the count
 * and starts the interval again. `flush` tells held lines once their interval has passed and drops
 * entries that stayed quiet that long. Uid 0 skips the map and its lock.
 */
#include "service/refusal_log.hpp"

#include <fmt/format.h>

namespace hm {

void RefusalLog::tell_locked(Entry& entry, std::string line, Clock::time_point now) {
  // Example: with 3 held back and the last line told 61 s ago, the line ends with " (3 more like
  // it in the last 61 s)".
  if (entry.held_back > 0)
    line += fmt::format(" ({} more like it in the last {} s)", entry.held_back,
                        std::chrono::duration_cast<std::chrono::seconds>(now - entry.told).count());
  entry.told = now;
  entry.held_back = 0;
  entry.last_line.clear();
  if (log_) log_(line);
}

void RefusalLog::refused(uid_t uid, std::string_view kind, std::string line, Clock::time_point now) {
  if (uid == 0) {
    if (log_) log_(line);
    return;
  }
  std::lock_guard lock(mutex_);
  auto [it, fresh] = entries_.try_emplace(std::pair(uid, std::string(kind)));
  Entry& entry = it->second;
  if (fresh || now - entry.told >= interval_) {
    tell_locked(entry, std::move(line), now);
  } else {
    ++entry.held_back;
    entry.last_line = std::move(line);
  }
}

void RefusalLog::flush(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    if (now - entry.told < interval_) {
      ++it;
    } else if (entry.held_back > 0) {
      // The count goes out with the last line held back; the entry stays for the next interval.
      tell_locked(entry, std::move(entry.last_line), now);
      ++it;
    } else {
      it = entries_.erase(it);  // quiet for an interval: nothing kept
    }
  }
}

}  // namespace hm
