#pragma once
// Range arithmetic behind the country and ASN filters: extracting one country's or one AS
// number's ranges, normalising range lists, and keeping special-purpose space out of them.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/ip_addr.hpp"
#include "lokar/ip_tables.hpp"

namespace hm {

// Inclusive ranges of host-order addresses (first octet or byte most significant).
struct Ipv4Range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const Ipv4Range&) const = default;
};

struct Ipv6Range {
  Uint128 first = 0;
  Uint128 last = 0;
  bool operator==(const Ipv6Range&) const = default;
};

// The ranges of one country or one AS number.
struct IpRangeSet {
  std::vector<Ipv4Range> ipv4;
  std::vector<Ipv6Range> ipv6;
};

namespace detail {
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}
}  // namespace detail

// Special-purpose IPv4 space that is never blocked; sorted and disjoint.
inline constexpr std::array<Ipv4Range, 14> NEVER_BLOCK_V4 = {{
    {detail::v4(0, 0, 0, 0), detail::v4(0, 255, 255, 255)},
    {detail::v4(10, 0, 0, 0), detail::v4(10, 255, 255, 255)},
    {detail::v4(100, 64, 0, 0), detail::v4(100, 127, 255, 255)},
    {detail::v4(127, 0, 0, 0), detail::v4(127, 255, 255, 255)},
    {detail::v4(169, 254, 0, 0), detail::v4(169, 254, 255, 255)},
    {detail::v4(172, 16, 0, 0), detail::v4(172, 31, 255, 255)},
    {detail::v4(192, 0, 0, 0), detail::v4(192, 0, 0, 255)},
    {detail::v4(192, 0, 2, 0), detail::v4(192, 0, 2, 255)},
    {detail::v4(192, 168, 0, 0), detail::v4(192, 168, 255, 255)},
    {detail::v4(198, 18, 0, 0), detail::v4(198, 19, 255, 255)},
    {detail::v4(198, 51, 100, 0), detail::v4(198, 51, 100, 255)},
    {detail::v4(203, 0, 113, 0), detail::v4(203, 0, 113, 255)},
    {detail::v4(224, 0, 0, 0), detail::v4(239, 255, 255, 255)},
    {detail::v4(240, 0, 0, 0), detail::v4(255, 255, 255, 255)},
}};

// The special-purpose IPv6 space that is never blocked (6 ranges, sorted and disjoint):
// ::, ::1, ::ffff:0:0/96, fc00::/7, fe80::/10, ff00::/8.
std::vector<Ipv6Range> never_block_v6();

// Every range whose code equals `code` byte for byte, in table order; both lists empty when
// `code` is not two bytes long.
IpRangeSet country_ranges(const CountryTable& table, std::string_view code);
// Every range of `asn`, in table order.
IpRangeSet asn_ranges(const AsnTable& table, std::uint32_t asn);

// Sorted by first address with overlapping and touching ranges joined; inverted ranges dropped.
std::vector<Ipv4Range> merge_ranges_v4(std::vector<Ipv4Range> ranges);
std::vector<Ipv6Range> merge_ranges_v6(std::vector<Ipv6Range> ranges);

// `ranges` without any address of `exclusions` (sorted and disjoint), normalised as by the merge.
std::vector<Ipv4Range> subtract_never_block_v4(std::span<const Ipv4Range> ranges,
                                               std::span<const Ipv4Range> exclusions);
std::vector<Ipv6Range> subtract_never_block_v6(std::span<const Ipv6Range> ranges,
                                               std::span<const Ipv6Range> exclusions);

// True for addresses not worth a lookup: unspecified, loopback, private, link-local, multicast,
// shared, documentation and benchmarking space (an IPv4-mapped IPv6 address by its IPv4 part).
bool is_non_global_ip(const IpAddr& addr);

}  // namespace hm
