// One program per data folder, through the system's own locks and channel (Linux natively, the
// Windows build under Wine): a second claim asks the holder for its window, a holder that does
// not answer is told apart, and nothing a holder left behind stops the next claim. Claims in one
// process behave as claims of two processes do; a process that ends lets its claim go as the
// claim's destruction does (tests/e2e/second_start.sh kills one).
#include "platform/data_folder_claim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "../support/temp_dir.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;

TEST(DataFolderClaim, ASecondClaimAsksTheHolderForItsWindowUntilTheHolderLetsGo) {
  test::TempDir dir;
  std::atomic<int> shown{0};
  auto holder = claim_data_folder(dir.path(), [&] { ++shown; });
  ASSERT_TRUE(holder.has_value());

  for (int second = 1; second <= 2; ++second) {
    auto refused = claim_data_folder(dir.path(), [] { ADD_FAILURE() << "the second claim was asked"; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().window_shown) << refused.error().reason;
    EXPECT_EQ(shown.load(), second) << "the holder is asked before the answer comes";
  }
  // Another folder is another claim.
  test::TempDir other;
  EXPECT_TRUE(claim_data_folder(other.path(), [] {}).has_value());

  holder->reset();
  auto next = claim_data_folder(dir.path(), [] {});
  EXPECT_TRUE(next.has_value()) << next.error().reason;
}

// A holder whose answer does not come (hung, or stopped) is reported as not reached, in time.
TEST(DataFolderClaim, AHolderThatDoesNotAnswerIsNotReached) {
  test::TempDir dir;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  auto holder = claim_data_folder(dir.path(), [&] {
    std::unique_lock lock(mutex);
    released.wait_for(lock, 60s, [&] { return release; });
  });
  ASSERT_TRUE(holder.has_value());
  auto refused = claim_data_folder(dir.path(), [] {}, 300ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().window_shown);
  EXPECT_EQ(refused.error().reason, "it did not answer");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
}

// What a killed holder leaves (the socket, or the lock file naming an old process and window) is
// let be.
TEST(DataFolderClaim, WhatAnEndedHolderLeftDoesNotStopTheNextClaim) {
  test::TempDir dir;
  for (const char* name : {"show-window.sock", "instance.lock"}) std::ofstream(dir.path() / name) << "4242 65538";
  std::atomic<int> shown{0};
  auto holder = claim_data_folder(dir.path(), [&] { ++shown; });
  ASSERT_TRUE(holder.has_value()) << holder.error().reason;
  auto refused = claim_data_folder(dir.path(), [] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().window_shown) << refused.error().reason;
  EXPECT_EQ(shown.load(), 1);
}

// A folder that cannot be locked at all is no folder of the program's: the start goes on.
TEST(DataFolderClaim, AMissingFolderIsClaimedUnguarded) {
  test::TempDir dir;
  const std::filesystem::path missing = dir.path() / "gone";
  auto first = claim_data_folder(missing, [] {});
  auto second = claim_data_folder(missing, [] {});
  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(second.has_value());
}

}  // namespace
}  // namespace hm
