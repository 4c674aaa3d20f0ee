#pragma once
// The addresses the IP-table targets look up, and the reference lookup over a parsed list: for
// each range its first and last address and their neighbours, a middle one, both ends of the
// address space and a few taken from the input.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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

// The header and the two range lists that both table files begin with, each record's value read
// by `read_value`; none when the magic, the version or any field is wrong or cut short.
template <class Value>
struct RefRanges {
  std::vector<RefRange<std::uint32_t, Value>> v4;
  std::vector<RefRange<U128, Value>> v6;
};

template <class Value, class ReadValue>
std::optional<RefRanges<Value>> reference_ranges(LittleEndian& in, std::string_view magic,
                                                            ReadValue read_value) {
  auto found = in.take(4);
  auto version = in.u16();
  if (!found || *found != magic || !version || *version != 1) return std::nullopt;
  auto date_length = in.u16();
  if (!date_length || !in.take(*date_length)) return std::nullopt;
  auto n4 = in.u32();
  auto n6 = in.u32();
  if (!n4 || !n6) return std::nullopt;
  RefRanges<Value> ranges;
  for (std::uint32_t i = 0; i < *n4; ++i) {
    auto first = in.u32();
    auto last = in.u32();
    auto value = read_value(in);
    if (!first || !last || !value) return std::nullopt;
    ranges.v4.push_back({*first, *last, *value});
  }
  for (std::uint32_t i = 0; i < *n6; ++i) {
    auto first = in.u128();
    auto last = in.u128();
    auto value = read_value(in);
    if (!first || !last || !value) return std::nullopt;
    ranges.v6.push_back({*first, *last, *value});
  }
  return ranges;
}

}  // namespace hm::fuzz
