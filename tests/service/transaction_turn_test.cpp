// The queue for the engine's transaction lock hands the turn round by user: one user's many
// sessions hold another user back by at most one transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/transaction_turn.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;

constexpr uid_t A = 1001, B = 1002, C = 1003;

bool eventually(TransactionTurn& turn, std::size_t waiting) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (turn.waiting() != waiting) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TransactionTurn, TheTurnGoesRoundByUserNotByConnection) {
  TransactionTurn turn;
  ASSERT_EQ(turn.take(1, B, -1, 0ms), TransactionTurn::Waited::Taken);
  struct Session {
    std::uint64_t holder;
    uid_t user;
    std::string name;
  };
  // B queues three more sessions before A and C come; B's own last turn is the one in force.
  const std::vector<Session> sessions = {{2, B, "B2"}, {3, B, "B3"}, {4, B, "B4"}, {5, A, "A"}, {6, C, "C"}};
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    threads.emplace_back([&, s = sessions[i]] {
      const auto waited = turn.take(s.holder, s.user, -1, 0ms);
      {
        std::lock_guard lock(mutex);
        order.push_back(waited == TransactionTurn::Waited::Taken ? s.name : s.name + " not taken");
      }
      turn.release(s.holder);
    });
    ASSERT_TRUE(eventually(turn, i + 1));
  }
  turn.release(1);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"A", "C", "B2", "B3", "B4"}));
}

// A user who just had the turn waits behind one who has waited since, whoever came first.
TEST(TransactionTurn, AUserJustServedGoesBehindTheOthers) {
  TransactionTurn turn;
  ASSERT_EQ(turn.take(1, A, -1, 0ms), TransactionTurn::Waited::Taken);
  turn.release(1);
  ASSERT_EQ(turn.take(2, B, -1, 0ms), TransactionTurn::Waited::Taken);
  std::mutex mutex;
  std::vector<std::string> order;
  auto session = [&](std::uint64_t holder, uid_t user, std::string name) {
    return std::thread([&, holder, user, name] {
      EXPECT_EQ(turn.take(holder, user, -1, 0ms), TransactionTurn::Waited::Taken);
      {
        std::lock_guard lock(mutex);
        order.push_back(name);
      }
      turn.release(holder);
    });
  };
  std::thread b = session(3, B, "B");
  ASSERT_TRUE(eventually(turn, 1));
  std::thread a = session(4, A, "A");
  ASSERT_TRUE(eventually(turn, 2));
  turn.release(2);
  a.join();
  b.join();
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
}

// A waiter whose limit passes leaves the line; the turn then goes to the next.
TEST(TransactionTurn, AWaiterPastItsLimitLeavesTheLine) {
  TransactionTurn turn;
  ASSERT_EQ(turn.take(1, B, -1, 0ms), TransactionTurn::Waited::Taken);
  EXPECT_EQ(turn.take(2, A, -1, 20ms), TransactionTurn::Waited::TimedOut);
  EXPECT_EQ(turn.waiting(), 0u);
  turn.release(1);
  EXPECT_EQ(turn.take(3, C, -1, 20ms), TransactionTurn::Waited::Taken);
}

}  // namespace
}  // namespace hm
