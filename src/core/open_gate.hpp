#pragma once
// Lets other threads call into something that one thread brings up and takes down, only while
// it is up: a call that started runs to its end before `close` returns, and none starts after.
#include <mutex>
#include <utility>

namespace hm {

class OpenGate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  // Waits for a call in progress to end.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Runs `call` when open; false when closed.
  template <class Call>
  bool run_if_open(Call&& call) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    std::forward<Call>(call)();
    return true;
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
};

}  // namespace hm
