#pragma once
// The system's connection tables flattened into rows, for one poll.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/ip_addr.hpp"
#include "monitor/connection.hpp"
#include "platform/connection_table.hpp"

namespace hm {

struct SocketRow {
  std::optional<std::uint32_t> state;  // none for UDP
  SocketAddr local;
  SocketAddr remote;  // for UDP the unspecified address of the row's family, port 0
  std::uint32_t pid = 0;
  Proto proto = Proto::Tcp;

  bool operator==(const SocketRow&) const = default;
};

// The size query, then one fetch into `buffer` resized to exactly that size (new bytes zero).
// False when the size is 0 or the fetch does not succeed; there is no retry.
bool fetch_tcp_table(ConnectionTables& tables, AddressFamily family, std::vector<std::uint8_t>& buffer);
bool fetch_udp_table(ConnectionTables& tables, AddressFamily family, std::vector<std::uint8_t>& buffer);

// The four tables in the order TCP IPv4, TCP IPv6, UDP IPv4, UDP IPv6, rows in table order.
// A table that fails or is shorter than its count and one row adds nothing.
std::vector<SocketRow> read_socket_rows(ConnectionTables& tables);
// The same into `rows`, with `buffer` for the tables, both kept by a caller that reads often so
// that their room is allocated once.
void read_socket_rows(ConnectionTables& tables, std::vector<SocketRow>& rows, std::vector<std::uint8_t>& buffer);

}  // namespace hm
