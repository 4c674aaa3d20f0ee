/*
 * Checks the channel from make_channel: values arrive in send order across threads, recv yields
 * nullopt once no sender is left, send fails after the receiver is gone, and recv_for and try_recv
 * return nullopt when nothing is queued.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace hm {
namespace {

TEST(Channel, DeliversInOrderAndEndsWhenSendersGo) {
  auto [tx, rx] = make_channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();
  // The producer's lambda held the only Sender, so after join recv returns at once.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.disconnected());
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  Sender<std::string> copy = tx;
  EXPECT_TRUE(copy.send("a"));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("b"));
  EXPECT_FALSE(copy.connected());
}

TEST(Channel, ReceiveWithTimeoutReturnsEmpty) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5)), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  tx.send(7);
  EXPECT_EQ(rx.try_recv(), 7);
}

}  // namespace
}  // namespace hm
