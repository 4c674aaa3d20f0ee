#pragma once
// How one connection leaves a watch snapshot, and the text that names it.
#include <cstdint>
#include <optional>
#include <string>

#include "config/watch_entry.hpp"
#include "core/ip_addr.hpp"
#include "monitor/connection.hpp"

namespace hm {

// What the connection brings that the snapshot lacks; all empty means no deviation.
struct Novelty {
  std::optional<std::string> new_country{};
  std::optional<std::uint32_t> new_asn{};
  std::optional<std::uint16_t> new_port{};
  std::optional<IpAddr> new_remote{};

  bool empty() const { return !new_country && !new_asn && !new_port && !new_remote; }
  bool operator==(const Novelty&) const = default;
};

// Exact membership per field; a connection without a country or AS number never brings a
// new one. IPv4 and IPv4-mapped IPv6 are different addresses.
Novelty check_novelty(const Connection& conn, const AppSnapshot& snapshot);

// "new country DE, new ASN 64500, new port 8443, new remote 2001:db8::1", the set parts only.
std::string deviation_text(const Novelty& novelty);

}  // namespace hm
