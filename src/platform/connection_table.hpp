#pragma once
// The system's TCP and UDP tables with the owning process id of every socket, in the shape of
// the extended table queries: a size query with no buffer, then one fetch into a buffer of that
// size. A table is a u32 row count followed by fixed-size rows (layouts below, native byte order
// except where noted).
#include <cstdint>
#include <functional>

#include "core/ip_addr.hpp"

namespace hm {

// Whether a TCP socket with this remote address needs its owner. Where finding the owner of a new
// socket means looking at the descriptors of every process, a reader told which sockets matter
// never does that for the others: they carry the owner known from an earlier look, or 0.
using OwnerWanted = std::function<bool(const IpAddr& remote)>;

enum class AddressFamily : std::uint32_t { Inet = 2, Inet6 = 23 };

// Raw status codes of the table queries.
inline constexpr std::uint32_t TABLE_STATUS_OK = 0;
inline constexpr std::uint32_t TABLE_STATUS_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t TABLE_STATUS_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t TABLE_STATUS_INSUFFICIENT_BUFFER = 122;

// TCP states as the tables number them.
enum class TcpState : std::uint32_t {
  Closed = 1,
  Listen = 2,
  SynSent = 3,
  SynRcvd = 4,
  Established = 5,
  FinWait1 = 6,
  FinWait2 = 7,
  CloseWait = 8,
  Closing = 9,
  LastAck = 10,
  TimeWait = 11,
  DeleteTcb = 12,
};

// Addresses are in network byte order; a port sits in network byte order in the low 16 bits
// of its u32 field.
struct TcpRowV4 {
  std::uint32_t state;
  std::uint32_t local_addr;
  std::uint32_t local_port;
  std::uint32_t remote_addr;
  std::uint32_t remote_port;
  std::uint32_t owning_pid;
};
struct TcpRowV6 {
  std::uint8_t local_addr[16];
  std::uint32_t local_scope_id;
  std::uint32_t local_port;
  std::uint8_t remote_addr[16];
  std::uint32_t remote_scope_id;
  std::uint32_t remote_port;
  std::uint32_t state;
  std::uint32_t owning_pid;
};
struct UdpRowV4 {
  std::uint32_t local_addr;
  std::uint32_t local_port;
  std::uint32_t owning_pid;
};
struct UdpRowV6 {
  std::uint8_t local_addr[16];
  std::uint32_t local_scope_id;
  std::uint32_t local_port;
  std::uint32_t owning_pid;
};
static_assert(sizeof(TcpRowV4) == 24 && sizeof(TcpRowV6) == 56);
static_assert(sizeof(UdpRowV4) == 12 && sizeof(UdpRowV6) == 28);

class ConnectionTables {
 public:
  virtual ~ConnectionTables() = default;
  // Every TCP socket (listening ones too) of `family`, unsorted. With `buffer` null or `*size`
  // too small: `*size` becomes the bytes needed and the status is TABLE_STATUS_INSUFFICIENT_BUFFER.
  // Otherwise the table is written to `buffer`, `*size` becomes its length, status OK.
  virtual std::uint32_t tcp_table(void* buffer, std::uint32_t* size, AddressFamily family) = 0;
  // Every UDP socket of `family`, the same way.
  virtual std::uint32_t udp_table(void* buffer, std::uint32_t* size, AddressFamily family) = 0;
};

}  // namespace hm
