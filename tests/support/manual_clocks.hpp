/*
 * Each clock keeps its time in one shared cell, and clock() returns a callable holding that same
 * cell, so moving the test's object moves every copy already handed out.
 */
#pragma once
// Clocks that tests move by hand, shared by the copies handed to the code under test.
#include <chrono>
#include <memory>

#include "core/mono_clock.hpp"
#include "core/utc_time.hpp"

namespace hm::test {

class ManualMonoClock {
 public:
  explicit ManualMonoClock(MonoTime start = MonoTime{} + std::chrono::hours(1))
      : now_(std::make_shared<MonoTime>(start)) {}
  MonoClock clock() const {
    // The callable holds the shared pointer, not a copy of the time, so later moves show through
    // it, and it keeps the cell alive after the clock object is gone.
    return [now = now_] { return *now; };
  }
  MonoTime now() const { return *now_; }
  void advance(std::chrono::nanoseconds by) { *now_ += by; }

 private:
  std::shared_ptr<MonoTime> now_;
};

class ManualUtcClock {
 public:
  explicit ManualUtcClock(UtcTime start) : now_(std::make_shared<UtcTime>(start)) {}
  UtcClock clock() const {
    return [now = now_] { return *now; };
  }
  UtcTime now() const { return *now_; }
  void set(UtcTime t) { *now_ = t; }
  void advance_seconds(std::int64_t s) { *now_ = add_seconds(*now_, s); }
  void advance_millis(std::int64_t ms) { *now_ = add_millis(*now_, ms); }

 private:
  std::shared_ptr<UtcTime> now_;
};

}  // namespace hm::test
