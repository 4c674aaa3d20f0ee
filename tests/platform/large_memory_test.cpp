/*
 * Checks that allocate_large gives zero-filled blocks that are writable at both ends, and that a
 * request of 0 or SIZE_MAX bytes gives null.
 */
#include "platform/large_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace hm {
namespace {

TEST(LargeMemory, GivesZeroedWritableBlocks) {
  // (4 << 20) + 7 is 4194311 bytes, which is not a whole number of pages.
  for (std::size_t bytes : {std::size_t{1}, std::size_t{4096}, std::size_t{3} << 20, (std::size_t{4} << 20) + 7}) {
    auto* p = static_cast<std::uint8_t*>(allocate_large(bytes));
    ASSERT_NE(p, nullptr) << bytes;
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[bytes - 1], 0);
    p[0] = 1;
    p[bytes - 1] = 2;
    free_large(p, bytes);
  }
  EXPECT_EQ(allocate_large(0), nullptr);
  EXPECT_EQ(allocate_large(SIZE_MAX), nullptr);
}

}  // namespace
}  // namespace hm
