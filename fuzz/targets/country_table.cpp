// The country table "LKXB": parse_country_table and lookup_country against a reference reader of
// the table format. The reference decides whether the bytes form a table; where the ranges
// keep the invariants the lookups rely on, every probed address must get the reference answer,
// and where they do not, the lookups must still run safely.
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "../fuzz_check.hpp"
#include "../ip_table_probes.hpp"
#include "lokar/ip_tables.hpp"

namespace {

using hm::fuzz::LittleEndian;
using hm::fuzz::RefRange;
using hm::fuzz::U128;
using Code = std::array<char, 2>;

struct Reference {
  std::vector<RefRange<std::uint32_t, Code>> v4;
  std::vector<RefRange<U128, Code>> v6;
};

std::optional<Code> code(LittleEndian& in) {
  auto raw = in.take(2);
  if (!raw) return std::nullopt;
  return Code{(*raw)[0], (*raw)[1]};
}

std::optional<Reference> reference_parse(std::span<const std::uint8_t> bytes) {
  LittleEndian in(bytes);
  auto ranges = hm::fuzz::reference_ranges<Code>(in, "LKXB", code);
  if (!ranges) return std::nullopt;
  return Reference{std::move(ranges->v4), std::move(ranges->v6)};
}

template <class Addr>
void check_lookups(const hm::IpTables& tables, const std::vector<RefRange<Addr, Code>>& list,
                   std::span<const std::uint8_t> input) {
  const bool comparable = hm::fuzz::well_formed(list);
  for (Addr addr : hm::fuzz::probes(list, input)) {
    auto answer = hm::lookup_country(tables, hm::fuzz::to_ip(addr));
    if (!comparable) continue;
    const auto* expected = hm::fuzz::reference_find(list, addr);
    hm::fuzz::check(answer.has_value() == (expected != nullptr), "lookup_country found a range or not wrongly");
    if (expected) hm::fuzz::check(*answer == expected->value, "lookup_country gave another code");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto reference = reference_parse(bytes);
  hm::IpTables tables;
  tables.country = hm::parse_country_table(bytes);
  hm::fuzz::check(tables.country.has_value() == reference.has_value(), "parse_country_table accepted or refused wrongly");
  if (!reference) return 0;
  check_lookups(tables, reference->v4, bytes);
  check_lookups(tables, reference->v6, bytes);
  return 0;
}
