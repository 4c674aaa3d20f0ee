#include "service/transaction_turn.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hm {

namespace {

// Users whose last turn is remembered while none of their sessions waits; past it those are
// forgotten, which only puts them first in line when they come again.
constexpr std::size_t REMEMBERED_USERS = 1024;

struct EventFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~EventFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void TransactionTurn::give_locked(std::uint64_t holder, uid_t user) {
  holder_ = holder;
  users_[user].last_turn = ++turns_;
}

void TransactionTurn::pass_on_locked() {
  if (holder_ != 0) return;
  auto next = users_.end();
  for (auto it = users_.begin(); it != users_.end(); ++it) {
    if (it->second.waiters.empty()) continue;
    if (next == users_.end() || it->second.last_turn < next->second.last_turn ||
        (it->second.last_turn == next->second.last_turn &&
         it->second.waiters.front().came < next->second.waiters.front().came))
      next = it;
  }
  if (next == users_.end()) return;
  const Waiter waiter = next->second.waiters.front();
  next->second.waiters.pop_front();
  give_locked(waiter.holder, next->first);
  const std::uint64_t one = 1;
  if (waiter.wake_fd >= 0) (void)!::write(waiter.wake_fd, &one, sizeof one);
}

TransactionTurn::Waited TransactionTurn::take(std::uint64_t holder, uid_t user, int client_fd,
                                              std::chrono::milliseconds limit) {
  EventFd wake;
  std::unique_lock lock(mutex_);
  if (holder_ == holder) return Waited::Taken;
  // The turn is handed on as it comes free: free now, nobody waits for it.
  if (holder_ == 0) {
    give_locked(holder, user);
    return Waited::Taken;
  }
  if (users_.size() > REMEMBERED_USERS)
    std::erase_if(users_, [&](const auto& entry) { return entry.second.waiters.empty() && entry.first != user; });
  users_[user].waiters.push_back(Waiter{holder, wake.fd, ++arrivals_});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto leave = [&](Waited why) {
    if (holder_ == holder) {
      // Handed over as the wait ended: a client that is gone passes it on, one that timed out
      // takes it after all.
      if (why == Waited::TimedOut) return Waited::Taken;
      holder_ = 0;
      pass_on_locked();
      return why;
    }
    std::erase_if(users_[user].waiters, [&](const Waiter& w) { return w.holder == holder && w.wake_fd == wake.fd; });
    return why;
  };
  while (true) {
    if (holder_ == holder) return Waited::Taken;
    // Without an eventfd the waiter still waits its turn, looking again every 50 ms.
    int wait_ms = wake.fd < 0 ? 50 : -1;
    if (limit.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return leave(Waited::TimedOut);
      const int left_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
      wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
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
  pass_on_locked();
}

std::size_t TransactionTurn::waiting() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [user, line] : users_) count += line.waiters.size();
  return count;
}

}  // namespace hm
