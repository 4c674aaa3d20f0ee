/*
 * Flattens the four connection tables into SocketRow values. Each table is fetched with a size
 * query and one read into a byte buffer, then walked with the row count at its head. Each
 * fixed-layout row becomes addresses and ports in host form; UDP rows get no state and an
 * unspecified remote. The overload that takes `rows` and `buffer` reuses the one buffer for all
 * four tables, so nothing of a table is still there after the next fetch.
 */
#include "monitor/socket_rows.hpp"

#include <bit>
#include <cstring>

namespace hm {

namespace {

// The port's two bytes are the first two in memory, so on a little-endian host they land reversed
// in the value's low 16 bits and are swapped back: port 443 is stored 01 BB, reads as 0xBB01 and
// swaps to 0x01BB.
std::uint16_t port_from_field(std::uint32_t field) {
  auto network_order = static_cast<std::uint16_t>(field & 0xffff);
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(network_order);
  return network_order;
}

// The u32 was read from memory holding network order, so copying its bytes as they sit keeps the
// address's first octet first.
IpAddr v4_from_field(std::uint32_t network_order) {
  IpAddr addr;
  std::memcpy(addr.bytes.data(), &network_order, 4);
  return addr;
}

// IpAddr::v6 takes a std::array, so the row's C array is copied into one first.
IpAddr v6_from_bytes(const std::uint8_t (&bytes)[16]) {
  std::array<std::uint8_t, 16> copy;
  std::memcpy(copy.data(), bytes, 16);
  return IpAddr::v6(copy);
}

// The remote given to UDP rows: 0 for IPv4, all-zero bytes for IPv6.
IpAddr unspecified(AddressFamily family) {
  return family == AddressFamily::Inet ? IpAddr::v4(0) : IpAddr::v6({});
}

using TableQuery = std::uint32_t (ConnectionTables::*)(void*, std::uint32_t*, AddressFamily);

bool fetch_table(ConnectionTables& tables, TableQuery query, AddressFamily family,
                 std::vector<std::uint8_t>& buffer) {
  // The size query's status is ignored; only the size it leaves matters. A table that grows
  // between the two calls makes the second give INSUFFICIENT_BUFFER, and the table counts as not
  // fetched this time.
  std::uint32_t size = 0;
  (tables.*query)(nullptr, &size, family);
  if (size == 0) return false;
  // assign sizes the buffer and zeroes every byte, so nothing of the table read before remains in
  // it.
  buffer.assign(size, 0);
  return (tables.*query)(buffer.data(), &size, family) == TABLE_STATUS_OK;
}

// Calls `emit` with each whole row of a fetched table.
template <class Row, class Emit>
void for_each_row(const std::vector<std::uint8_t>& buffer, Emit emit) {
  // A buffer too short for the count and one row yields no rows.
  if (buffer.size() < sizeof(std::uint32_t) + sizeof(Row)) return;
  std::uint32_t count;
  std::memcpy(&count, buffer.data(), sizeof count);
  // Only rows wholly inside the buffer are read, whatever the count says: a 76-byte TcpRowV4 table
  // (4 + 3 × 24) claiming 5 rows gives 3.
  std::size_t fits = (buffer.size() - sizeof count) / sizeof(Row);
  std::size_t rows = std::min<std::size_t>(count, fits);
  for (std::size_t i = 0; i < rows; ++i) {
    Row row;
    // Copied out rather than cast in place, since a row at an offset of 4 need not be aligned for
    // its type.
    std::memcpy(&row, buffer.data() + sizeof count + i * sizeof(Row), sizeof(Row));
    emit(row);
  }
}

}  // namespace

bool fetch_tcp_table(ConnectionTables& tables, AddressFamily family, std::vector<std::uint8_t>& buffer) {
  return fetch_table(tables, &ConnectionTables::tcp_table, family, buffer);
}

bool fetch_udp_table(ConnectionTables& tables, AddressFamily family, std::vector<std::uint8_t>& buffer) {
  return fetch_table(tables, &ConnectionTables::udp_table, family, buffer);
}

// Fresh vectors on each call, so every read allocates its own room.
std::vector<SocketRow> read_socket_rows(ConnectionTables& tables) {
  std::vector<SocketRow> rows;
  std::vector<std::uint8_t> buffer;
  read_socket_rows(tables, rows, buffer);
  return rows;
}

void read_socket_rows(ConnectionTables& tables, std::vector<SocketRow>& rows, std::vector<std::uint8_t>& buffer) {
  // Cleared first, so the call replaces what an earlier read left in `rows`.
  rows.clear();
  if (fetch_tcp_table(tables, AddressFamily::Inet, buffer))
    for_each_row<TcpRowV4>(buffer, [&](const TcpRowV4& r) {
      rows.push_back(SocketRow{r.state, SocketAddr{v4_from_field(r.local_addr), port_from_field(r.local_port)},
                               SocketAddr{v4_from_field(r.remote_addr), port_from_field(r.remote_port)},
                               r.owning_pid, Proto::Tcp});
    });
  if (fetch_tcp_table(tables, AddressFamily::Inet6, buffer))
    for_each_row<TcpRowV6>(buffer, [&](const TcpRowV6& r) {
      // The scope ids of IPv6 rows are not kept.
      rows.push_back(SocketRow{r.state, SocketAddr{v6_from_bytes(r.local_addr), port_from_field(r.local_port)},
                               SocketAddr{v6_from_bytes(r.remote_addr), port_from_field(r.remote_port)},
                               r.owning_pid, Proto::Tcp});
    });
  if (fetch_udp_table(tables, AddressFamily::Inet, buffer))
    for_each_row<UdpRowV4>(buffer, [&](const UdpRowV4& r) {
      rows.push_back(SocketRow{std::nullopt, SocketAddr{v4_from_field(r.local_addr), port_from_field(r.local_port)},
                               SocketAddr{unspecified(AddressFamily::Inet), 0}, r.owning_pid, Proto::Udp});
    });
  if (fetch_udp_table(tables, AddressFamily::Inet6, buffer))
    for_each_row<UdpRowV6>(buffer, [&](const UdpRowV6& r) {
      rows.push_back(SocketRow{std::nullopt, SocketAddr{v6_from_bytes(r.local_addr), port_from_field(r.local_port)},
                               SocketAddr{unspecified(AddressFamily::Inet6), 0}, r.owning_pid, Proto::Udp});
    });
}

}  // namespace hm
