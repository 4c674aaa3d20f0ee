/*
 * Passes connection-table queries straight to GetExtendedTcpTable and GetExtendedUdpTable through
 * a table of function pointers. The static checks pin the interface's row and table layouts to the
 * system's, so a filled buffer can be read through either. pass_through carries the size between
 * std::uint32_t and DWORD and copies back whatever size the call reports.
 */
#include "platform/windows/ip_helper_connection_tables.hpp"

#include <cstddef>

namespace hm {

// The interface's rows are the system's own rows, byte for byte.
static_assert(sizeof(MIB_TCPROW_OWNER_PID) == sizeof(TcpRowV4));
static_assert(offsetof(MIB_TCPROW_OWNER_PID, dwOwningPid) == offsetof(TcpRowV4, owning_pid));
static_assert(offsetof(MIB_TCPROW_OWNER_PID, dwRemotePort) == offsetof(TcpRowV4, remote_port));
static_assert(sizeof(MIB_TCP6ROW_OWNER_PID) == sizeof(TcpRowV6));
static_assert(offsetof(MIB_TCP6ROW_OWNER_PID, dwState) == offsetof(TcpRowV6, state));
static_assert(offsetof(MIB_TCP6ROW_OWNER_PID, dwOwningPid) == offsetof(TcpRowV6, owning_pid));
static_assert(sizeof(MIB_UDPROW_OWNER_PID) == sizeof(UdpRowV4));
static_assert(offsetof(MIB_UDPROW_OWNER_PID, dwOwningPid) == offsetof(UdpRowV4, owning_pid));
static_assert(sizeof(MIB_UDP6ROW_OWNER_PID) == sizeof(UdpRowV6));
static_assert(offsetof(MIB_UDP6ROW_OWNER_PID, dwLocalPort) == offsetof(UdpRowV6, local_port));
static_assert(offsetof(MIB_UDP6ROW_OWNER_PID, dwOwningPid) == offsetof(UdpRowV6, owning_pid));
// Each table is its 32-bit entry count followed directly by the rows, with no padding between
// them.
static_assert(offsetof(MIB_TCPTABLE_OWNER_PID, table) == sizeof(std::uint32_t));
static_assert(offsetof(MIB_TCP6TABLE_OWNER_PID, table) == sizeof(std::uint32_t));
static_assert(offsetof(MIB_UDPTABLE_OWNER_PID, table) == sizeof(std::uint32_t));
static_assert(offsetof(MIB_UDP6TABLE_OWNER_PID, table) == sizeof(std::uint32_t));
static_assert(TABLE_STATUS_OK == NO_ERROR && TABLE_STATUS_INSUFFICIENT_BUFFER == ERROR_INSUFFICIENT_BUFFER);
static_assert(TABLE_STATUS_INVALID_PARAMETER == ERROR_INVALID_PARAMETER);
static_assert(TABLE_STATUS_NOT_SUPPORTED == ERROR_NOT_SUPPORTED);

namespace {

// The sizes go through a DWORD, which is not the same type as std::uint32_t here. A query with
// no buffer is a size query whatever size comes with it, as the interface has it.
template <class Call>
std::uint32_t pass_through(Call call, void* buffer, std::uint32_t* size) {
  // A null size is refused before any call is made.
  if (size == nullptr) return TABLE_STATUS_INVALID_PARAMETER;
  // With no buffer the call is given 0 bytes, so it answers ERROR_INSUFFICIENT_BUFFER with the
  // size it needs, whatever size the caller passed.
  DWORD bytes = buffer == nullptr ? 0 : *size;
  DWORD status = call(buffer, &bytes);
  *size = bytes;
  // The size is written back on failure too, which is how a caller with a short buffer learns how
  // large to make it.
  return status;
}

}  // namespace

IpHelperTableCalls system_ip_helper_table_calls() { return {&GetExtendedTcpTable, &GetExtendedUdpTable}; }

IpHelperConnectionTables::IpHelperConnectionTables(IpHelperTableCalls calls) : calls_(calls) {}

std::uint32_t IpHelperConnectionTables::tcp_table(void* buffer, std::uint32_t* size, AddressFamily family) {
  return pass_through(
      [&](void* table, DWORD* bytes) {
        // FALSE asks for no sorting and 0 fills the reserved argument; the family goes through as
        // its numeric value.
        return calls_.get_extended_tcp_table(table, bytes, FALSE, static_cast<ULONG>(family), TCP_TABLE_OWNER_PID_ALL,
                                             0);
      },
      buffer, size);
}

std::uint32_t IpHelperConnectionTables::udp_table(void* buffer, std::uint32_t* size, AddressFamily family) {
  return pass_through(
      [&](void* table, DWORD* bytes) {
        return calls_.get_extended_udp_table(table, bytes, FALSE, static_cast<ULONG>(family), UDP_TABLE_OWNER_PID, 0);
      },
      buffer, size);
}

}  // namespace hm
