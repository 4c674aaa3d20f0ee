#pragma once
// For tests that hand a FIFO to a reader that must not wait on it: if the reader is still blocked
// after `patience`, the FIFO is opened for writing and closed again, so the reader sees the end
// of the input and the test fails instead of hanging. `released()` tells whether that was needed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace hm::test {

inline bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

class FifoUnblocker {
 public:
  explicit FifoUnblocker(std::filesystem::path fifo,
                         std::chrono::milliseconds patience = std::chrono::milliseconds(3000))
      : fifo_(std::move(fifo)), thread_([this, patience] { watch(patience); }) {}
  ~FifoUnblocker() { finish(); }
  FifoUnblocker(const FifoUnblocker&) = delete;
  FifoUnblocker& operator=(const FifoUnblocker&) = delete;

  // The reader has returned; stops watching.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool released() const { return released_.load(); }

 private:
  void watch(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, patience, [this] { return done_; })) return;
    // Still blocked: give every waiting reader a writer that goes away at once.
    while (!done_) {
      int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        released_ = true;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
    }
  }

  std::filesystem::path fifo_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace hm::test
