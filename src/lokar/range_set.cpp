/*
 * Pulls one country's or one AS number's ranges out of the lookup tables by a linear scan,
 * normalises range lists by sorting and joining, subtracts special-purpose space, and sorts single
 * addresses into non-global or not. merge_ranges and subtract_ranges are templates shared by the
 * IPv4 and IPv6 entry points. Subtraction ends in a merge, so its output is normalised too. It
 * walks the exclusions in order and needs them sorted and disjoint, as NEVER_BLOCK_V4 and
 * never_block_v6 are.
 */
#include "lokar/range_set.hpp"

#include <algorithm>

namespace hm {

namespace {

// Builds a 128-bit address from its two 64-bit halves, high half first, which is how the IPv6
// bounds below are written.
constexpr Uint128 v6(std::uint64_t high, std::uint64_t low) { return (static_cast<Uint128>(high) << 64) | low; }
constexpr Uint128 kV6Max = ~Uint128{0};

template <class Addr>
constexpr Addr max_address() {
  return static_cast<Addr>(~Addr{0});
}

// Takes the list by value and reuses its storage for the result. Example: {5,9},{1,3},{4,4} sorts
// to {1,3},{4,4},{5,9}. Then 4 <= 3+1 extends the first range to {1,4}, and 5 <= 4+1 extends it to
// {1,9}.
template <class Range>
std::vector<Range> merge_ranges(std::vector<Range> ranges) {
  std::erase_if(ranges, [](const Range& r) { return r.first > r.last; });
  // Lists from the tables and from earlier merges are mostly sorted already.
  auto by_first = [](const Range& a, const Range& b) { return a.first < b.first; };
  if (!std::is_sorted(ranges.begin(), ranges.end(), by_first)) std::sort(ranges.begin(), ranges.end(), by_first);
  // Joined in place: the joined list is never longer.
  std::size_t joined = 0;
  for (const Range& r : ranges) {
    if (joined > 0) {
      Range& open = ranges[joined - 1];
      // open.last + 1 saturates at the top of the space: nothing can start above it.
      using Addr = decltype(open.last);
      if (open.last == max_address<Addr>() || r.first <= open.last + 1) {
        open.last = std::max(open.last, r.last);
        continue;
      }
    }
    ranges[joined++] = r;
  }
  ranges.resize(joined);
  return ranges;
}

// Cuts each range at every exclusion that meets it, keeping the part before each exclusion and
// whatever is left after the last one. Example: {1,10} minus {3,4},{8,12} gives {1,2} and moves s
// to 5. It then gives {5,7}, and since 12 >= 10 the rest is covered.
template <class Range>
std::vector<Range> subtract_ranges(std::span<const Range> ranges, std::span<const Range> exclusions) {
  std::vector<Range> pieces;
  pieces.reserve(ranges.size() + exclusions.size());  // enough unless the ranges overlap
  for (const Range& range : ranges) {
    auto s = range.first;
    const auto e = range.last;
    if (s > e) continue;
    bool covered = false;
    for (const Range& x : exclusions) {
      // Because the exclusions are sorted, the scan can skip those wholly below the range and stop
      // at the first one wholly above it.
      if (x.last < s) continue;
      if (x.first > e) break;
      // Here x.first > s >= 0, so x.first - 1 cannot wrap.
      if (x.first > s) pieces.push_back({s, static_cast<decltype(s)>(x.first - 1)});
      if (x.last >= e) {
        covered = true;
        break;
      }
      // Here x.last < e, so x.last + 1 does not overflow.
      s = x.last + 1;
    }
    if (!covered) pieces.push_back({s, e});
  }
  return merge_ranges(std::move(pieces));
}

// Walks the table list by index and copies the bounds of each entry whose value matches, keeping
// table order.
template <class Out, class List, class Match>
void collect(std::vector<Out>& out, const List& list, Match match) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (match(list.value(i))) out.push_back({list.first(i), list.last(i)});
}

bool non_global_v4(std::uint32_t a) {
  auto in = [a](std::uint32_t base, int prefix) { return (a >> (32 - prefix)) == (base >> (32 - prefix)); };
  return a == 0 || a == 0xFFFFFFFFu || in(detail::v4(127, 0, 0, 0), 8) || in(detail::v4(10, 0, 0, 0), 8) ||
         in(detail::v4(172, 16, 0, 0), 12) || in(detail::v4(192, 168, 0, 0), 16) ||
         in(detail::v4(224, 0, 0, 0), 4) || in(detail::v4(169, 254, 0, 0), 16) ||
         in(detail::v4(100, 64, 0, 0), 10) || in(detail::v4(192, 0, 2, 0), 24) ||
         in(detail::v4(198, 51, 100, 0), 24) || in(detail::v4(198, 18, 0, 0), 15) ||
         in(detail::v4(203, 0, 113, 0), 24);
}

}  // namespace

std::vector<Ipv6Range> never_block_v6() {
  return {
      {0, 0},
      {1, 1},
      {v6(0, 0x0000'ffff'0000'0000), v6(0, 0x0000'ffff'ffff'ffff)},
      {v6(0xfc00'0000'0000'0000, 0), v6(0xfdff'ffff'ffff'ffff, ~std::uint64_t{0})},
      {v6(0xfe80'0000'0000'0000, 0), v6(0xfebf'ffff'ffff'ffff, ~std::uint64_t{0})},
      {v6(0xff00'0000'0000'0000, 0), kV6Max},
  };
}

IpRangeSet country_ranges(const CountryTable& table, std::string_view code) {
  IpRangeSet set;
  // A code of any other length cannot match a two-byte country code, so both lists come back
  // empty.
  if (code.size() != 2) return set;
  const CountryCode wanted{code[0], code[1]};
  auto match = [&](const CountryCode& c) { return c == wanted; };
  collect(set.ipv4, table.ipv4_ranges, match);
  collect(set.ipv6, table.ipv6_ranges, match);
  return set;
}

IpRangeSet asn_ranges(const AsnTable& table, std::uint32_t asn) {
  IpRangeSet set;
  auto match = [asn](std::uint32_t range_asn) { return range_asn == asn; };
  collect(set.ipv4, table.ipv4_ranges, match);
  collect(set.ipv6, table.ipv6_ranges, match);
  return set;
}

std::vector<Ipv4Range> merge_ranges_v4(std::vector<Ipv4Range> ranges) { return merge_ranges(std::move(ranges)); }
std::vector<Ipv6Range> merge_ranges_v6(std::vector<Ipv6Range> ranges) { return merge_ranges(std::move(ranges)); }

std::vector<Ipv4Range> subtract_never_block_v4(std::span<const Ipv4Range> ranges,
                                               std::span<const Ipv4Range> exclusions) {
  return subtract_ranges(ranges, exclusions);
}

std::vector<Ipv6Range> subtract_never_block_v6(std::span<const Ipv6Range> ranges,
                                               std::span<const Ipv6Range> exclusions) {
  return subtract_ranges(ranges, exclusions);
}

bool is_non_global_ip(const IpAddr& addr) {
  if (addr.is_v4()) return non_global_v4(addr.v4_host_order());
  // A mapped address is judged as the IPv4 address it carries.
  std::uint32_t mapped;
  if (addr.v4_mapped(mapped)) return non_global_v4(mapped);
  const std::uint64_t high = addr.v6_high(), low = addr.v6_low();
  if (high == 0 && low <= 1) return true;  // :: and ::1
  // Decides by the leading bytes. fe80::/10 needs the top two bits of the second byte to be 10,
  // and fc00::/7 accepts both fc and fd as the first byte.
  const unsigned first = addr.bytes[0], second = addr.bytes[1];
  return (first == 0xfe && (second & 0xc0) == 0x80)  // fe80::/10
         || first == 0xff                           // ff00::/8
         || (first & 0xfe) == 0xfc;                 // fc00::/7
}

}  // namespace hm
