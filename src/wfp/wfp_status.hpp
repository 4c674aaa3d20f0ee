#pragma once
// The WFP worker's state as the GUI sees it: three cells written only by the worker and read
// every frame without a lock (no ordering between them is relied on), the outcome of the
// last apply, and the GUI's stop of all installing before the program ends.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace hm {

struct WfpApplyOutcome {
  std::uint64_t failures = 0;        // applies failed so far in this run
  std::optional<std::string> error;  // of the last apply, none once one succeeded
};

struct WfpStatus {
  std::atomic<bool> applying{false};          // while an apply runs
  std::atomic<std::uint32_t> filter_count{0};  // filters of the last committed apply
  std::atomic<bool> paused{false};            // set by Pause, cleared by Resume
  // While a change waits past the session's wait limit for another session's transaction.
  std::atomic<bool> waiting_for_engine{false};
  // Empty while the engine really filters, else why it does not. Set before the worker starts;
  // an engine that was not there at first may open later, so it can change while the GUI runs.
  std::string not_filtering() const {
    std::lock_guard lock(not_filtering_mutex_);
    return not_filtering_;
  }
  void set_not_filtering(std::string why) {
    std::lock_guard lock(not_filtering_mutex_);
    not_filtering_ = std::move(why);
  }

  void record_apply_failure(std::string error) {
    std::lock_guard lock(outcome_mutex_);
    ++outcome_.failures;
    outcome_.error = std::move(error);
  }
  void record_apply_success() {
    std::lock_guard lock(outcome_mutex_);
    outcome_.error.reset();
  }
  WfpApplyOutcome apply_outcome() const {
    std::lock_guard lock(outcome_mutex_);
    return outcome_;
  }

  // Runs `install` (the worker's apply) unless installing was stopped; true when it ran.
  template <class Install>
  bool install_unless_stopped(Install&& install) {
    std::lock_guard lock(install_mutex_);
    if (installs_stopped_) return false;
    install();
    return true;
  }
  // From now on the worker installs nothing, whatever it still has queued. Waits for an apply
  // in progress to end, so a removal that follows cannot be undone by its commit; one that waits
  // for another session's transaction gives up at its next wait limit.
  void stop_installing() {
    stopping_ = true;
    std::lock_guard lock(install_mutex_);
    installs_stopped_ = true;
  }
  bool installing_stops() const { return stopping_; }

 private:
  std::mutex install_mutex_;
  bool installs_stopped_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex outcome_mutex_;
  WfpApplyOutcome outcome_;
  mutable std::mutex not_filtering_mutex_;
  std::string not_filtering_;
};

}  // namespace hm
