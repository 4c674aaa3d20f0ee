#pragma once
// The connection tables of this machine: the kernel's socket lists, each socket with the owner
// found under <proc_root>/*/fd, in the shape of the extended table queries.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/connection_table.hpp"
#include "platform/linux/socket_lists.hpp"
#include "platform/linux/socket_owners.hpp"

namespace hm {

class LinuxConnectionTables final : public ConnectionTables {
 public:
  // Without `owner_wanted` every socket, UDP too, needs its owner. Not for use by two threads
  // at once.
  LinuxConnectionTables(std::unique_ptr<SocketLists> lists, std::filesystem::path proc_root,
                        OwnerWanted owner_wanted = {});

  std::uint32_t tcp_table(void* buffer, std::uint32_t* size, AddressFamily family) override;
  std::uint32_t udp_table(void* buffer, std::uint32_t* size, AddressFamily family) override;

  // How many times the socket links of all processes were scanned; a reading that meets only
  // sockets known from the last scan does not scan.
  std::uint64_t owner_scans() const { return owners_.scans(); }
  // How many descriptor links were read in all those scans.
  std::uint64_t links_read() const { return owners_.links_read(); }

 private:
  struct ListState {
    bool readable = false;
    std::vector<KernelSocket> sockets;  // as last read
    std::vector<std::uint32_t> owners;  // the owner of each of `sockets`
    std::string table;                  // the table made from them
  };
  std::uint32_t query(SocketList list, void* buffer, std::uint32_t* size);
  void read_all(SocketList started_by);
  void encode(SocketList list);
  bool owner_needed(SocketList list, const KernelSocket& socket) const;

  std::unique_ptr<SocketLists> lists_;
  SocketOwners owners_;
  OwnerWanted owner_wanted_;
  std::array<ListState, 4> states_;
  SocketListSet reading_;  // the lists as read now, until they replace the last
  std::array<bool, 4> readable_{};
  std::array<std::vector<std::size_t>, 4> matches_;  // where each socket read now was in the last reading
  std::array<bool, 4> waiting_{};  // part of the current reading, not yet handed out
  SocketList reading_started_by_ = SocketList::Tcp4;
};

// The sockets of <net_dir>/{tcp,tcp6,udp,udp6}, owners from <proc_root>: by default the
// network namespace of the process.
std::unique_ptr<LinuxConnectionTables> make_proc_connection_tables(const std::filesystem::path& proc_root = "/proc",
                                                                   std::filesystem::path net_dir = {},
                                                                   OwnerWanted owner_wanted = {});

// The sockets of the network namespace of the calling thread as the kernel's socket diagnostics
// dump them, each list the kernel cannot dump that way read from <fallback_net_dir> instead (by
// default <proc_root>/thread-self/net); owners from <proc_root>.
std::unique_ptr<LinuxConnectionTables> make_sock_diag_connection_tables(
    const std::filesystem::path& proc_root = "/proc", std::filesystem::path fallback_net_dir = {},
    OwnerWanted owner_wanted = {});

// Linux TCP state numbers (include/net/tcp_states.h) to the tables' numbering.
TcpState tcp_state_from_linux(unsigned linux_state);

}  // namespace hm
