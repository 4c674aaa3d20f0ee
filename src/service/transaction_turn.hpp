#pragma once
// The service's own queue for the engine's transaction lock. A session takes its turn before any
// engine call that would wait for another session's transaction, and keeps it from its begin to
// its commit or abort. The turn is handed round by user, not by connection: when it comes free
// it goes to the user whose last turn is the oldest (one who never had one first), and among one
// user's sessions to the one that came first. So a user waits behind at most one transaction of
// each other user, however many connections that user queues. The wait watches the waiter's
// connection: a client that goes away stops waiting at once, so its session can close instead of
// waking up later to a transaction nobody will end.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace hm {

class TransactionTurn {
 public:
  enum class Waited { Taken, TimedOut, ClientGone };
  // Waits until `holder` (a session of `user`) has the turn, for at most `limit` (zero: without
  // limit), while `client_fd` (-1: none) stays connected. Taking a turn already held by `holder`
  // returns at once.
  Waited take(std::uint64_t holder, uid_t user, int client_fd, std::chrono::milliseconds limit);
  // Gives the turn to the next in line; a holder that has it not changes nothing.
  void release(std::uint64_t holder);
  std::size_t waiting();

 private:
  struct Waiter {
    std::uint64_t holder;
    int wake_fd;  // an eventfd, written when the turn is handed to it
    std::uint64_t came;
  };
  struct UserLine {
    std::deque<Waiter> waiters;  // in the order they came
    std::uint64_t last_turn = 0;  // when the user last had the turn (0: never)
  };
  // Hands the free turn on, when someone waits.
  void pass_on_locked();
  void give_locked(std::uint64_t holder, uid_t user);

  std::mutex mutex_;
  std::uint64_t holder_ = 0;
  std::uint64_t turns_ = 0;    // turns given so far: orders the users' last turns
  std::uint64_t arrivals_ = 0;  // waiters so far: orders users who never had a turn
  std::map<uid_t, UserLine> users_;
};

}  // namespace hm
