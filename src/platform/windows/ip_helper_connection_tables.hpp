#pragma once
// The connection tables from IP Helper's extended table queries, passed through as they answer.
#include <windows.h>

#include <iphlpapi.h>

#include "platform/connection_table.hpp"

namespace hm {

// The two IP Helper calls, so a test can see their exact arguments and answer for Windows where
// Wine cannot (Wine reports every owning process id as 0).
struct IpHelperTableCalls {
  DWORD(WINAPI* get_extended_tcp_table)(PVOID table, PDWORD size, BOOL order, ULONG family, TCP_TABLE_CLASS table_class,
                                        ULONG reserved);
  DWORD(WINAPI* get_extended_udp_table)(PVOID table, PDWORD size, BOOL order, ULONG family, UDP_TABLE_CLASS table_class,
                                        ULONG reserved);
};

// GetExtendedTcpTable and GetExtendedUdpTable of iphlpapi.
IpHelperTableCalls system_ip_helper_table_calls();

class IpHelperConnectionTables final : public ConnectionTables {
 public:
  explicit IpHelperConnectionTables(IpHelperTableCalls calls = system_ip_helper_table_calls());

  // TCP_TABLE_OWNER_PID_ALL, unsorted; the status is the call's own.
  std::uint32_t tcp_table(void* buffer, std::uint32_t* size, AddressFamily family) override;
  // UDP_TABLE_OWNER_PID, unsorted; the status is the call's own.
  std::uint32_t udp_table(void* buffer, std::uint32_t* size, AddressFamily family) override;

 private:
  IpHelperTableCalls calls_;
};

}  // namespace hm
