/*
 * Checks allocate_large_with through a LargePageCalls set whose three lambdas answer from the
 * global fake. They report whether the lock-memory right is enabled, give the large-page size, and
 * make an allocation that records its size and type. Each case points fake at a fresh FakeSystem
 * before the call, and fake is cleared afterwards.
 */
#include "platform/large_memory.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/windows/large_pages.hpp"

namespace hm {
namespace {

// The calls a fake system saw, and its answers.
struct FakeSystem {
  bool lock_memory = false;
  std::size_t large_page = 0;
  bool large_pages_fail = false;
  struct Alloc {
    std::size_t bytes;
    std::uint32_t type;
    bool operator==(const Alloc&) const = default;
  };
  std::vector<Alloc> allocs;
};
// A global pointer, because the captureless lambdas in fake_calls cannot hold one of their own.
FakeSystem* fake = nullptr;
alignas(64) unsigned char fake_block[64];

const LargePageCalls fake_calls{
    [] { return fake->lock_memory; },
    [] { return fake->large_page; },
    [](std::size_t bytes, std::uint32_t type) -> void* {
      fake->allocs.push_back({bytes, type});
      // Only large-page requests fail, so the ordinary retry that follows still gets fake_block.
      if ((type & MEM_LARGE_PAGES) != 0 && fake->large_pages_fail) return nullptr;
      return fake_block;
    },
};

TEST(WindowsLargeMemory, LargePagesWhenTheRightIsEnabledRoundedToWholePages) {
  constexpr std::uint32_t kPlain = MEM_RESERVE | MEM_COMMIT;
  constexpr std::uint32_t kLarge = MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES;
  constexpr std::size_t kTwoMb = std::size_t{2} << 20;
  struct Case {
    const char* what;
    bool lock_memory;
    std::size_t large_page;
    bool large_pages_fail;
    std::size_t bytes;
    std::vector<FakeSystem::Alloc> expected;
  };
  // Sizes round up to whole large pages, so 2 MiB plus 1 byte becomes 4 MiB. A missing right, a
  // page size of 0, or a size near SIZE_MAX that would overflow when rounded falls back to
  // ordinary pages of the size asked. Asking for 0 bytes makes no call and returns null.
  const std::vector<Case> cases = {
      {"no right: ordinary pages of the size asked", false, kTwoMb, false, 5000, {{5000, kPlain}}},
      {"one byte: one large page", true, kTwoMb, false, 1, {{kTwoMb, kLarge}}},
      {"a whole page stays one", true, kTwoMb, false, kTwoMb, {{kTwoMb, kLarge}}},
      {"one byte more: two pages", true, kTwoMb, false, kTwoMb + 1, {{2 * kTwoMb, kLarge}}},
      {"another page size", true, std::size_t{1} << 30, false, 3, {{std::size_t{1} << 30, kLarge}}},
      {"no large pages are left: ordinary ones", true, kTwoMb, true, 7, {{kTwoMb, kLarge}, {7, kPlain}}},
      {"a processor without large pages", true, 0, false, 7, {{7, kPlain}}},
      {"a size that cannot be rounded up", true, kTwoMb, false, SIZE_MAX - 5, {{SIZE_MAX - 5, kPlain}}},
      {"nothing asked, nothing called", true, kTwoMb, false, 0, {}},
  };
  for (const auto& c : cases) {
    FakeSystem system{c.lock_memory, c.large_page, c.large_pages_fail, {}};
    fake = &system;
    void* memory = allocate_large_with(fake_calls, c.bytes);
    EXPECT_EQ(system.allocs, c.expected) << c.what;
    EXPECT_EQ(memory, c.bytes == 0 ? nullptr : fake_block) << c.what;
  }
  fake = nullptr;
}

}  // namespace
}  // namespace hm
