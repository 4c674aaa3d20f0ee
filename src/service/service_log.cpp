/*
 * Applies the same per-interval limit to every user, root and NO_USER included. `line` tells the
 * first line of each (uid, kind) at once and counts the later ones, and `flush` tells held counts
 * or drops quiet entries. `Serving` sets a uid for the calling thread, which the two-argument
 * `line` reads.
 */
#include "service/service_log.hpp"

#include <fmt/format.h>

namespace hm {

namespace {

// Each thread has its own copy, so a uid set by `Serving` is seen only by that thread's calls. A
// thread with no `Serving` alive logs as NO_USER.
thread_local uid_t served_user = ServiceLog::NO_USER;

}  // namespace

// Saves the uid that was in force, so nested `Serving`s put back the outer uid as they end,
// innermost first.
ServiceLog::Serving::Serving(uid_t uid) : before_(std::exchange(served_user, uid)) {}

ServiceLog::Serving::~Serving() { served_user = before_; }

void ServiceLog::tell_locked(Entry& entry, std::string line, Clock::time_point now) {
  if (entry.held_back > 0)
    line += fmt::format(" ({} more like it in the last {} s)", entry.held_back,
                        std::chrono::duration_cast<std::chrono::seconds>(now - entry.told).count());
  entry.told = now;
  entry.held_back = 0;
  entry.last_line.clear();
  if (sink_) sink_(line);
}

void ServiceLog::line(uid_t uid, std::string_view kind, std::string text, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = entries_.try_emplace(std::pair(uid, std::string(kind)));
  Entry& entry = it->second;
  if (fresh || now - entry.told >= interval_) {
    tell_locked(entry, std::move(text), now);
  } else {
    ++entry.held_back;
    entry.last_line = std::move(text);
  }
}

// Uses the current clock, since the caller only knows the kind and the text.
void ServiceLog::line(std::string_view kind, std::string text) { line(served_user, kind, std::move(text)); }

void ServiceLog::flush(Clock::time_point now) {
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
