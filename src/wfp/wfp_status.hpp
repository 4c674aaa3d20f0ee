#pragma once
// The WFP worker's state as the GUI sees it: three cells written only by the worker and read
// every frame without a lock (no ordering between them is relied on), and the outcome of the
// last apply.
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
  // Set once before the worker starts, never changed: empty when the engine really filters,
  // else why it does not.
  std::string not_filtering;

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

 private:
  mutable std::mutex outcome_mutex_;
  WfpApplyOutcome outcome_;
};

}  // namespace hm
