#include "service/transaction_turn.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hm {

namespace {

struct EventFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~EventFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void TransactionTurn::wake_first_locked() {
  if (holder_ != 0 || waiters_.empty()) return;
  const std::uint64_t one = 1;
  (void)!::write(waiters_.front().wake_fd, &one, sizeof one);
}

TransactionTurn::Waited TransactionTurn::take(std::uint64_t holder, int client_fd, std::chrono::milliseconds limit) {
  EventFd wake;
  std::unique_lock lock(mutex_);
  if (holder_ == holder) return Waited::Taken;
  if (holder_ == 0 && waiters_.empty()) {
    holder_ = holder;
    return Waited::Taken;
  }
  // Without an eventfd the waiter still waits its turn, looking again every 50 ms.
  waiters_.push_back(Waiter{holder, wake.fd});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto leave = [&](Waited why) {
    std::erase_if(waiters_, [&](const Waiter& w) { return w.holder == holder && w.wake_fd == wake.fd; });
    wake_first_locked();
    return why;
  };
  while (true) {
    if (holder_ == 0 && waiters_.front().holder == holder && waiters_.front().wake_fd == wake.fd) {
      waiters_.pop_front();
      holder_ = holder;
      return Waited::Taken;
    }
    int wait_ms = wake.fd < 0 ? 50 : -1;
    if (limit.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return leave(Waited::TimedOut);
      wait_ms = wait_ms < 0 ? static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX))
                            : std::min<int>(wait_ms, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    }
    lock.unlock();
    pollfd fds[2] = {{wake.fd, POLLIN, 0}, {client_fd, POLLRDHUP, 0}};
    const int ready = ::poll(fds, client_fd >= 0 ? 2 : 1, wait_ms);
    lock.lock();
    if (ready > 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return leave(Waited::ClientGone);
    if (ready > 0 && fds[0].revents) {
      std::uint64_t count;
      (void)!::read(wake.fd, &count, sizeof count);
    }
  }
}

void TransactionTurn::release(std::uint64_t holder) {
  std::lock_guard lock(mutex_);
  if (holder_ != holder) return;
  holder_ = 0;
  wake_first_locked();
}

std::size_t TransactionTurn::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace hm
