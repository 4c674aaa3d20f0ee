#pragma once
// The WFP worker's state as the GUI sees it: three cells written only by the worker and read
// every frame without a lock. No ordering between them is relied on.
#include <atomic>
#include <cstdint>

namespace hm {

struct WfpStatus {
  std::atomic<bool> applying{false};          // while an apply runs
  std::atomic<std::uint32_t> filter_count{0};  // filters of the last committed apply
  std::atomic<bool> paused{false};            // set by Pause, cleared by Resume
};

}  // namespace hm
