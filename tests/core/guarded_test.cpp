/*
 * Checks that an exception unwinding a Guarded lock holder poisons the value, so the next lock()
 * ends the process with the message given at construction, while an ordinary release leaves it
 * usable.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/guarded.hpp"

namespace hm {
namespace {

TEST(GuardedDeathTest, AHolderLeftByAnExceptionMakesEveryLaterLockFatal) {
  Guarded<int> value("test lock poisoned", 1);
  try {
    auto locked = value.lock();
    *locked = 2;
    throw std::runtime_error("half done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.poisoned());
  EXPECT_DEATH(value.lock(), "test lock poisoned");
}

TEST(Guarded, AnOrdinaryHolderLeavesItUsable) {
  Guarded<int> value("test lock poisoned", 1);
  *value.lock() = 2;
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(*value.lock(), 2);
}

}  // namespace
}  // namespace hm
