#pragma once
// Blocked AS numbers: reading a typed AS number, adding one to the rule set, and the number of
// address ranges the ASN table holds for each blocked one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lokar/ip_tables.hpp"

namespace hm {

struct FirewallApp;

// The text trimmed, then an optional "+" and decimal digits only, within 32 bits; none for
// anything else ("-5", "+", "AS13335", "1 2", "4294967296").
std::optional<std::uint32_t> parse_as_number(std::string_view text);

// Adds the typed AS number to the blocked ones (once) and applies the rules; blocklist.json is
// written even when the number was there already. The text is cleared when it was taken; a
// rejected text stays as typed. True when the text was taken.
bool add_blocked_asn(FirewallApp& app, std::string& text);

// The ranges of each blocked AS number, counted once per change of the list or the tables
// rather than in every frame: counting takes a pass over the whole ASN table.
class AsnPrefixCounts {
 public:
  // Counts for `asns`, in its order (0 each when the tables hold no ASN table).
  const std::vector<std::size_t>& counts(const std::shared_ptr<const IpTables>& tables,
                                         const std::vector<std::uint32_t>& asns);

 private:
  std::shared_ptr<const IpTables> tables_;
  std::vector<std::uint32_t> asns_;
  std::vector<std::size_t> counts_;
  bool valid_ = false;
};

// The IPv4 and IPv6 ranges of each AS number in one pass over the table, in the order given.
std::vector<std::size_t> count_asn_ranges(const AsnTable& table, const std::vector<std::uint32_t>& asns);

}  // namespace hm
