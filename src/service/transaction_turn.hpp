#pragma once
// The service's own queue for the engine's transaction lock. A session takes its turn before any
// engine call that would wait for another session's transaction, and keeps it from its begin to
// its commit or abort; the others wait in the order they came. The wait watches the waiter's
// connection: a client that goes away stops waiting at once, so its session can close instead of
// waking up later to a transaction nobody will end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace hm {

class TransactionTurn {
 public:
  enum class Waited { Taken, TimedOut, ClientGone };
  // Waits until `holder` has the turn, for at most `limit` (zero: without limit), while
  // `client_fd` (-1: none) stays connected. Taking a turn already held by `holder` returns at once.
  Waited take(std::uint64_t holder, int client_fd, std::chrono::milliseconds limit);
  // Gives the turn to the next in line; a holder that has it not changes nothing.
  void release(std::uint64_t holder);
  std::size_t waiting();

 private:
  struct Waiter {
    std::uint64_t holder;
    int wake_fd;  // an eventfd, written when the turn may be its
  };
  void wake_first_locked();

  std::mutex mutex_;
  std::uint64_t holder_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace hm
