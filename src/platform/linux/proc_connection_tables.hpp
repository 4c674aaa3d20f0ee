#pragma once
// The connection tables of this machine, read from /proc: the sockets of
// <net_dir>/{tcp,tcp6,udp,udp6} and their owners from the socket links under <proc_root>/*/fd.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ip_addr.hpp"
#include "platform/connection_table.hpp"

namespace hm {

// One socket line of a /proc/net list, addresses as the kernel keeps them (network order).
struct ProcSocket {
  std::array<std::uint8_t, 16> local{};
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t local_port = 0;  // host order
  std::uint16_t remote_port = 0;
  unsigned state = 0;  // Linux numbering
  std::uint64_t inode = 0;
};

class ProcConnectionTables final : public ConnectionTables {
 public:
  // `net_dir` is the folder of the socket lists; by default <proc_root>/net, which is the
  // network namespace of the process. Without `owner_wanted` every socket, UDP too, needs its
  // owner. Not for use by two threads at once.
  explicit ProcConnectionTables(std::filesystem::path proc_root = "/proc");
  ProcConnectionTables(std::filesystem::path proc_root, std::filesystem::path net_dir, OwnerWanted owner_wanted = {});

  std::uint32_t tcp_table(void* buffer, std::uint32_t* size, AddressFamily family) override;
  std::uint32_t udp_table(void* buffer, std::uint32_t* size, AddressFamily family) override;

  // How many times the socket links of all processes were scanned; a reading that meets only
  // sockets known from the last scan does not scan.
  std::uint64_t owner_scans() const { return owner_scans_; }
  // How many descriptor links were read in all those scans.
  std::uint64_t links_read() const { return links_read_; }

 private:
  enum Table { Tcp4, Tcp6, Udp4, Udp6 };
  // One socket list as last read, kept so that an unchanged list costs no parsing.
  struct ListState {
    std::optional<std::string> text;  // none when the list could not be read
    std::vector<ProcSocket> sockets;  // parsed from `text`
    std::string table;                // the table made from `sockets` with their owners
  };
  std::uint32_t query(Table table, void* buffer, std::uint32_t* size);
  void read_all(Table started_by);
  void encode(Table table);
  // `inodes`: the sockets that need owners; `listed`: every socket of the lists.
  void resolve_owners(const std::vector<std::uint64_t>& inodes, const std::vector<std::uint64_t>& listed);
  bool owner_needed(Table table, const ProcSocket& socket) const;
  bool all_known(const std::vector<std::uint64_t>& inodes) const;
  // With `alive` (the listed socket inodes) a quick scan, else one that reads every link.
  // True when it read every link it met.
  bool scan_owners(const std::unordered_set<std::uint64_t>* alive);
  void add_owner(std::uint64_t inode, std::uint32_t pid);
  std::uint32_t owner_of(std::uint64_t inode) const;

  std::filesystem::path proc_root_;
  std::filesystem::path net_dir_;
  OwnerWanted owner_wanted_;
  std::array<ListState, 4> lists_;
  std::array<bool, 4> waiting_{};  // part of the current reading, not yet handed out
  std::vector<char> read_buffer_;
  Table reading_started_by_ = Tcp4;
  // Socket inode to owning pid, as of the last scan. A socket keeps its inode for life, so a
  // scan is needed only when an inode unknown to it appears.
  std::unordered_map<std::uint64_t, std::uint32_t> owners_;
  // Inodes that no process held at the last scan.
  std::unordered_set<std::uint64_t> unowned_;
  // Per pid, the socket inode each descriptor number linked to at the last scan, so that a
  // scan need not read every link again.
  std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, std::uint64_t>> fd_links_;
  std::uint64_t owner_scans_ = 0;
  std::uint64_t links_read_ = 0;
};

// Linux TCP state numbers (include/net/tcp_states.h) to the tables' numbering.
TcpState tcp_state_from_linux(unsigned linux_state);

}  // namespace hm
