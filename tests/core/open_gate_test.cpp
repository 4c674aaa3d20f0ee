#include "core/open_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace hm {
namespace {

TEST(OpenGate, RunsOnlyWhileOpen) {
  OpenGate gate;
  int calls = 0;
  EXPECT_FALSE(gate.run_if_open([&] { ++calls; }));
  gate.open();
  EXPECT_TRUE(gate.run_if_open([&] { ++calls; }));
  gate.close();
  EXPECT_FALSE(gate.run_if_open([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
}

// What is taken down after `close` must not be in use by a call that checked the gate before.
TEST(OpenGate, CloseWaitsForACallInProgress) {
  OpenGate gate;
  gate.open();
  std::promise<void> entered, release, closing;
  std::atomic<bool> call_done{false};
  std::thread caller([&] {
    gate.run_if_open([&] {
      entered.set_value();
      release.get_future().wait();
      call_done = true;
    });
  });
  entered.get_future().wait();
  std::thread closer([&] {
    closing.set_value();
    gate.close();
    EXPECT_TRUE(call_done.load());
  });
  closing.get_future().wait();
  release.set_value();
  closer.join();
  caller.join();
}

}  // namespace
}  // namespace hm
