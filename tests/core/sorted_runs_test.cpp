#include "core/sorted_runs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace hm {
namespace {

// Whatever runs the list is made of, the outcome is the plain sort's.
TEST(SortAscendingRuns, GivesWhatASortGives) {
  // Runs of five, each below the one before: merged while they are a few hundred (a set of every
  // country), sorted when there are more.
  const auto runs = [](std::uint64_t count) {
    std::vector<std::uint64_t> items;
    for (std::uint64_t run = 0; run < count; ++run)
      for (std::uint64_t i = 0; i < 5; ++i) items.push_back((count - run) * 100 + i);
    return items;
  };
  const std::vector<std::vector<std::uint64_t>> cases = {
      {},
      {4},
      {1, 2, 3, 9},
      {1, 5, 9, 2, 3, 10, 11},            // the kept ids, then new ones among them
      {10, 20, 30, 1000, 1001, 40, 50},   // new ids in the middle of the kept ones
      {5, 4, 3, 2, 1},                    // every item a run of its own
      {3, 3, 1, 1, 2, 2},                 // equal items
      runs(300),
      runs(1500),
  };
  for (const auto& items : cases) {
    std::vector<std::uint64_t> merged = items, sorted = items;
    sort_ascending_runs(merged, std::less<>());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(merged, sorted);
  }
}

}  // namespace
}  // namespace hm
