#pragma once
// The addresses the IP-table targets look up, and the reference lookup over a parsed list: for
// each range its first and last address and their neighbours, a middle one, both ends of the
// address space and a few taken from the input.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/ip_addr.hpp"
#include "reference.hpp"

namespace hm::fuzz {

template <class Addr, class Value>
struct RefRange {
  Addr first, last;
  Value value;
};

inline IpAddr to_ip(std::uint32_t v) { return IpAddr::v4(v); }
inline IpAddr to_ip(U128 v) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 15; i >= 0; --i, v >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return IpAddr::v6(bytes);
}

// Sorted by first address, each first <= last, none overlapping: what the lookups rely on.
template <class Addr, class Value>
bool well_formed(const std::vector<RefRange<Addr, Value>>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].first > list[i].last) return false;
    if (i > 0 && list[i - 1].last >= list[i].first) return false;
  }
  return true;
}

// The range holding `addr` in a well-formed list.
template <class Addr, class Value>
const RefRange<Addr, Value>* reference_find(const std::vector<RefRange<Addr, Value>>& list, Addr addr) {
  auto after = std::upper_bound(list.begin(), list.end(), addr, [](Addr a, const auto& r) { return a < r.first; });
  if (after == list.begin()) return nullptr;
  const auto& candidate = *(after - 1);
  return addr <= candidate.last ? &candidate : nullptr;
}

template <class Addr, class Value>
std::vector<Addr> probes(const std::vector<RefRange<Addr, Value>>& list, std::span<const std::uint8_t> input) {
  constexpr Addr kMax = static_cast<Addr>(~Addr{0});
  std::vector<Addr> out = {0, kMax, kMax / 2};
  const std::size_t step = std::max<std::size_t>(1, list.size() / 256);
  for (std::size_t i = 0; i < list.size(); i += step) {
    const auto& r = list[i];
    out.insert(out.end(), {r.first, r.last, static_cast<Addr>(r.first - 1), static_cast<Addr>(r.last + 1),
                           static_cast<Addr>(r.first + (r.last - r.first) / 2)});
  }
  for (std::size_t at = 0; at + sizeof(Addr) <= input.size() && out.size() < 2048; at += 61) {
    Addr a = 0;
    for (std::size_t k = 0; k < sizeof(Addr); ++k) a = static_cast<Addr>((a << 8) | input[at + k]);
    out.push_back(a);
  }
  return out;
}

}  // namespace hm::fuzz
