/*
 * Reads typed AS numbers, adds them to the blocked ones and counts each blocked number's address
 * ranges. add_blocked_asn parses with parse_as_number, edits the rule set through
 * update_blocklist, clears the text and then asks for an apply. AsnPrefixCounts::counts keeps its
 * last result and hands it back while the tables pointer and the AS list match the previous call;
 * otherwise it recounts with count_asn_ranges, which tallies both address families in one pass.
 */
#include "app/asn_rules.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "app/app_lists.hpp"
#include "app/firewall_app.hpp"
#include "core/white_space.hpp"

namespace hm {

std::optional<std::uint32_t> parse_as_number(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // The digit check turns away any sign left after the "+", inner spaces, letters and empty text,
  // so from_chars only has to catch numbers too large for 32 bits.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "4294967296" passes the digit check but does not fit in 32 bits, so from_chars reports an
  // error and the text is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool add_blocked_asn(FirewallApp& app, std::string& text) {
  const std::optional<std::uint32_t> asn = parse_as_number(text);
  if (!asn) return false;
  update_blocklist(*app.settings, [&](Blocklist& rules) {
    if (std::ranges::find(rules.asns, *asn) == rules.asns.end()) rules.asns.push_back(*asn);
  });
  text.clear();
  request_apply(app);
  return true;
}

const std::vector<std::size_t>& AsnPrefixCounts::counts(const std::shared_ptr<const IpTables>& tables,
                                                        const std::vector<std::uint32_t>& asns) {
  // The tables are compared by pointer, not by content: a new IpTables object forces a recount
  // even when its ranges are the same.
  if (valid_ && tables == tables_ && asns == asns_) return counts_;
  tables_ = tables;
  asns_ = asns;
  // Missing tables, or tables without an ASN table, give one zero per AS number, so the result
  // always has asns.size() entries.
  counts_ = tables && tables->asn ? count_asn_ranges(*tables->asn, asns) : std::vector<std::size_t>(asns.size(), 0);
  valid_ = true;
  return counts_;
}

std::vector<std::size_t> count_asn_ranges(const AsnTable& table, const std::vector<std::uint32_t>& asns) {
  std::unordered_map<std::uint32_t, std::size_t> found;
  // A number listed twice shares one map entry, so both positions get the same count.
  for (std::uint32_t asn : asns) found.emplace(asn, 0);
  auto tally = [&](const auto& ranges) {
    for (std::size_t i = 0; i < ranges.size(); ++i)
      if (auto it = found.find(ranges.value(i)); it != found.end()) ++it->second;
  };
  tally(table.ipv4_ranges);
  tally(table.ipv6_ranges);
  std::vector<std::size_t> counts;
  counts.reserve(asns.size());
  // at() cannot throw here, because every number in asns was placed in the map above.
  for (std::uint32_t asn : asns) counts.push_back(found.at(asn));
  return counts;
}

}  // namespace hm
