#pragma once
// IPv4 and IPv6 addresses and socket addresses with their standard texts: dotted decimal,
// and RFC 5952 for IPv6 (an IPv4-mapped address written "::ffff:a.b.c.d").
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace hm {

struct IpAddr {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first four bytes and the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint32_t host_order);
  static IpAddr v6(const std::array<std::uint8_t, 16>& network_order);
  static IpAddr v6_from_words(const std::array<std::uint16_t, 8>& groups);

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  std::uint32_t v4_host_order() const;
  // The 128-bit value as two host-order halves, for range arithmetic.
  std::uint64_t v6_high() const;
  std::uint64_t v6_low() const;
  // For ::ffff:a.b.c.d, true with the IPv4 address in `out`.
  bool v4_mapped(std::uint32_t& out) const;

  auto operator<=>(const IpAddr&) const = default;
};

// Dotted decimal (four decimal numbers up to 255, no leading zeros) or any IPv6 text form.
// Error: "invalid IP address syntax".
std::expected<IpAddr, std::string> parse_ip(std::string_view text);
std::string to_string(const IpAddr& addr);

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  auto operator<=>(const SocketAddr&) const = default;
};

// "a.b.c.d:port" or "[v6]:port".
std::string to_string(const SocketAddr& addr);

std::size_t hash_value(const IpAddr& addr);

}  // namespace hm

template <>
struct std::hash<hm::IpAddr> {
  std::size_t operator()(const hm::IpAddr& a) const noexcept { return hm::hash_value(a); }
};
template <>
struct std::hash<hm::SocketAddr> {
  std::size_t operator()(const hm::SocketAddr& a) const noexcept {
    return hm::hash_value(a.ip) * 31u + a.port;
  }
};
