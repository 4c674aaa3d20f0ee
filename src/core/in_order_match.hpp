#pragma once
// Pairs the items of a list with those of its previous reading, for lists that change little
// from one reading to the next and keep their order (the kernel's socket lists): each item is
// looked for a few places on from where the last match left off, so a list read again costs a
// walk through both, not a lookup per item.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace hm {

inline constexpr std::size_t NO_MATCH = std::numeric_limits<std::size_t>::max();

// For each item of `now`, the index of an equal item of `before`, or NO_MATCH. Matches keep
// their order, and an item is looked for at most `reach` places past the previous match: an
// item moved further, or met after more than `reach` items of `before` have gone, is left
// unmatched for the caller to find another way.
template <class T>
void match_in_order(std::span<const T> before, std::span<const T> now, std::vector<std::size_t>& matches,
                    std::size_t reach = 8) {
  matches.assign(now.size(), NO_MATCH);
  std::size_t next = 0;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const std::size_t end = std::min(before.size(), next + reach);
    for (std::size_t j = next; j < end; ++j) {
      if (before[j] == now[i]) {
        matches[i] = j;
        next = j + 1;
        break;
      }
    }
  }
}

}  // namespace hm
