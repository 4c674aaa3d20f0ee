/*
 * Builds table file bytes by chained appends: numbers go in little-endian at their width, text as
 * a 16-bit length and then its bytes, and header writes the magic, a 16-bit 1, the date text and
 * the two counts.
 */
#pragma once
// Hand-made LKXB and LKXA files for the tests.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lokar/ip_tables.hpp"

namespace hm::test {

class TableBytes {
 public:
  TableBytes& raw(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  TableBytes& u16(std::uint16_t v) { return le(v, 2); }
  TableBytes& u32(std::uint32_t v) { return le(v, 4); }
  TableBytes& u128(Uint128 v) { return le(v, 16); }
  TableBytes& text(std::string_view s) {
    u16(static_cast<std::uint16_t>(s.size()));
    return raw(s);
  }
  TableBytes& header(std::string_view magic, std::string_view date, std::uint32_t n4, std::uint32_t n6) {
    raw(magic).u16(1).text(date).u32(n4).u32(n6);
    return *this;
  }
  // The two addresses of a record, of the family of `first`; its value follows.
  TableBytes& range(std::string_view first, std::string_view last);
  std::span<const std::uint8_t> span() const { return bytes; }

  std::vector<std::uint8_t> bytes;

 private:
  template <class T>
  TableBytes& le(T v, int n) {
    // Shifting by 8*i and keeping the low byte writes the least significant byte first:
    // u16(0x1234) appends 0x34 and then 0x12.
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

inline Uint128 v6_value(std::string_view text) {
  auto ip = parse_ip(text);
  // The upper 64 bits are shifted above the lower 64 to form one 128-bit value.
  return (static_cast<Uint128>(ip->v6_high()) << 64) | ip->v6_low();
}

inline std::uint32_t v4_value(std::string_view text) { return parse_ip(text)->v4_host_order(); }

inline IpAddr ip(std::string_view text) { return *parse_ip(text); }

inline TableBytes& TableBytes::range(std::string_view first, std::string_view last) {
  // The first address alone picks the width for both: 4 bytes each for IPv4, 16 each for IPv6.
  if (ip(first).is_v4()) return u32(v4_value(first)).u32(v4_value(last));
  return u128(v6_value(first)).u128(v6_value(last));
}

}  // namespace hm::test
