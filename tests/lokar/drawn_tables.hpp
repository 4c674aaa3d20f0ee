#pragma once
// Large drawn tables for checking the lookup index against the plain search of the records.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lokar/ip_tables.hpp"
#include "../support/table_bytes.hpp"

namespace hm::test {

// Sorted first addresses drawn to meet every kind of bucket: a block split as finely as the
// index goes by tens of thousands of starts in one /16 (IPv6: many inside one /32, beyond what
// the index splits), blocks split a little, scattered starts, and equal first addresses.
template <class Addr>
std::vector<Addr> random_firsts(std::mt19937_64& rng) {
  constexpr int kBits = static_cast<int>(sizeof(Addr) * 8);
  auto random_addr = [&] { return static_cast<Addr>((static_cast<Uint128>(rng()) << 64) | rng()); };
  auto inside = [&](Addr base, int prefix) {
    const Addr host_mask = static_cast<Addr>(~Addr{0}) >> prefix;
    return static_cast<Addr>((base & ~host_mask) | (random_addr() & host_mask));
  };
  std::vector<Addr> firsts;
  const Addr dense = random_addr();
  for (int i = 0; i < 20000; ++i) firsts.push_back(inside(dense, kBits == 32 ? 16 : 48));
  for (int c = 0; c < 50; ++c) {
    const Addr base = random_addr();
    const int prefix = kBits == 32 ? 16 : 32;
    for (int i = 0; i < 40; ++i) firsts.push_back(inside(base, prefix + static_cast<int>(rng() % 8)));
  }
  for (int i = 0; i < 2000; ++i) firsts.push_back(random_addr());
  for (int i = 0; i < 200; ++i) firsts.push_back(firsts[rng() % firsts.size()]);
  firsts.push_back(0);
  std::sort(firsts.begin(), firsts.end());
  return firsts;
}

// Ranges from those first addresses ending anywhere: at the next one, before it (a gap), far
// beyond it (overlapping the next ones), at their own first address, or before it.
template <class Addr>
std::vector<std::pair<Addr, Addr>> random_ranges(std::mt19937_64& rng) {
  const std::vector<Addr> firsts = random_firsts<Addr>(rng);
  std::vector<std::pair<Addr, Addr>> ranges;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    const Addr first = firsts[i];
    const Addr next = i + 1 < firsts.size() ? firsts[i + 1] : static_cast<Addr>(~Addr{0});
    Addr last = next == first ? first : next - 1;
    switch (rng() % 8) {
      case 0: last = first + static_cast<Addr>(rng() % 4096); break;
      case 1: last = first; break;
      case 2: last = first == 0 ? first : first - 1; break;
      case 3:
        last = next + static_cast<Addr>(rng() % 100000);
        if (last < next) last = static_cast<Addr>(~Addr{0});
        break;
      default: break;
    }
    ranges.push_back({first, last});
  }
  return ranges;
}

// A country and an ASN table of ranges so drawn, with codes among them equal to the marks of
// the index's buckets, AS numbers without organisation records and numbers with two; and
// random addresses to look up besides the ranges' edges.
struct DrawnTables {
  explicit DrawnTables(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto c4 = random_ranges<std::uint32_t>(rng);
    const auto c6 = random_ranges<Uint128>(rng);
    const auto a4 = random_ranges<std::uint32_t>(rng);
    const auto a6 = random_ranges<Uint128>(rng);
    auto n = [](const auto& ranges) { return static_cast<std::uint32_t>(ranges.size()); };
    const char* codes[] = {"AA", "BB", "CC", "\0\0", "\xFF\xFF", "\xFE\xFF"};
    auto code = [&] { return std::string_view(codes[rng() % std::size(codes)], 2); };
    country.header("LKXB", "", n(c4), n(c6));
    for (auto [first, last] : c4) country.u32(first).u32(last).raw(code());
    for (auto [first, last] : c6) country.u128(first).u128(last).raw(code());
    // AS numbers 0-99; organisation records for the even ones, some twice.
    asn.header("LKXA", "", n(a4), n(a6));
    for (auto [first, last] : a4) asn.u32(first).u32(last).u32(static_cast<std::uint32_t>(rng() % 100));
    for (auto [first, last] : a6) asn.u128(first).u128(last).u32(static_cast<std::uint32_t>(rng() % 100));
    asn.u32(60);
    for (std::uint32_t i = 0; i < 60; ++i) asn.u32(98 - 2 * (i % 50)).text("Org " + std::to_string(i));
    v4.resize(100000);
    v6.resize(100000);
    for (auto& a : v4) a = static_cast<std::uint32_t>(rng());
    for (auto& a : v6) a = (static_cast<Uint128>(rng()) << 64) | rng();
  }

  TableBytes country, asn;
  std::vector<std::uint32_t> v4;
  std::vector<Uint128> v6;
};

}  // namespace hm::test
