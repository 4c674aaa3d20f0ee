// The ASN table "LKXA": parse_asn_table and lookup_asn against a reference reader of the
// table format. The reference decides whether the bytes form a table; where the ranges keep the
// invariants the lookups rely on, every probed address must get the reference answer (AS number
// and the whole organisation name of the last record for it, decoded lossily), and where they do
// not, the lookups must still run safely.
#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../fuzz_check.hpp"
#include "../ip_table_probes.hpp"
#include "lokar/ip_tables.hpp"

namespace {

using hm::fuzz::LittleEndian;
using hm::fuzz::RefRange;
using hm::fuzz::U128;

struct Reference {
  std::vector<RefRange<std::uint32_t, std::uint32_t>> v4;
  std::vector<RefRange<U128, std::uint32_t>> v6;
  std::map<std::uint32_t, std::string> orgs;  // the last record of each AS number in the file
};

std::optional<Reference> reference_parse(std::span<const std::uint8_t> bytes) {
  LittleEndian in(bytes);
  auto ranges = hm::fuzz::reference_ranges<std::uint32_t>(in, "LKXA", [](LittleEndian& r) { return r.u32(); });
  if (!ranges) return std::nullopt;
  Reference ref{std::move(ranges->v4), std::move(ranges->v6), {}};
  auto org_count = in.u32();
  if (!org_count) return std::nullopt;
  for (std::uint32_t i = 0; i < *org_count; ++i) {
    auto asn = in.u32();
    auto length = in.u16();
    if (!asn || !length) return std::nullopt;
    auto name = in.take(*length);
    if (!name) return std::nullopt;
    ref.orgs[*asn] = hm::fuzz::lossy_utf8(*name);
  }
  return ref;
}

template <class Addr>
void check_lookups(const hm::IpTables& tables, const Reference& ref, const std::vector<RefRange<Addr, std::uint32_t>>& list,
                   std::span<const std::uint8_t> input) {
  const bool comparable = hm::fuzz::well_formed(list);
  for (Addr addr : hm::fuzz::probes(list, input)) {
    auto answer = hm::lookup_asn(tables, hm::fuzz::to_ip(addr));
    if (!comparable) continue;
    const auto* range = hm::fuzz::reference_find(list, addr);
    const auto org = range ? ref.orgs.find(range->value) : ref.orgs.end();
    // An AS number without an organisation record gives nothing at all.
    hm::fuzz::check(answer.has_value() == (org != ref.orgs.end()), "lookup_asn found an answer or not wrongly");
    if (!answer) continue;
    hm::fuzz::check(answer->asn == range->value, "lookup_asn gave another AS number");
    hm::fuzz::check(answer->org == org->second, "lookup_asn gave another organisation name",
                    std::to_string(answer->org.size()) + " bytes instead of " + std::to_string(org->second.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto reference = reference_parse(bytes);
  hm::IpTables tables;
  tables.asn = hm::parse_asn_table(bytes);
  hm::fuzz::check(tables.asn.has_value() == reference.has_value(), "parse_asn_table accepted or refused wrongly");
  if (!reference) return 0;
  check_lookups(tables, *reference, reference->v4, bytes);
  check_lookups(tables, *reference, reference->v6, bytes);
  return 0;
}
