#pragma once
// Sorting a list made of a few ascending runs (what an apply kept, in order, with what it added
// among or after it) by merging the runs: a pass per doubling of runs instead of a whole sort
// of hundreds of thousands of items. Many runs are sorted as usual.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace hm {

template <class T, class Less>
void sort_ascending_runs(std::vector<T>& items, Less less) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < items.size(); ++i)
    if (less(items[i], items[i - 1])) starts.push_back(i);
  // A set of every country holds a run per country (some 250); a merge pass is cheaper than a
  // sort's passes up to far more runs than that.
  if (starts.size() > 1024) return std::sort(items.begin(), items.end(), less);
  const auto at = [&](std::size_t i) { return items.begin() + static_cast<std::ptrdiff_t>(i); };
  while (starts.size() > 1) {
    std::vector<std::size_t> joined;
    for (std::size_t r = 0; r < starts.size(); r += 2) {
      joined.push_back(starts[r]);
      if (r + 1 == starts.size()) break;
      std::inplace_merge(at(starts[r]), at(starts[r + 1]), at(r + 2 < starts.size() ? starts[r + 2] : items.size()),
                         less);
    }
    starts = std::move(joined);
  }
}

}  // namespace hm
