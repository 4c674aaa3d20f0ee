#pragma once
// The connection tables of this machine, read from /proc: the sockets of
// <net_dir>/{tcp,tcp6,udp,udp6} and their owners from the socket links under <proc_root>/*/fd.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/connection_table.hpp"

namespace hm {

class ProcConnectionTables final : public ConnectionTables {
 public:
  // `net_dir` is the folder of the socket lists; by default <proc_root>/net, which is the
  // network namespace of the process. Not for use by two threads at once.
  explicit ProcConnectionTables(std::filesystem::path proc_root = "/proc");
  ProcConnectionTables(std::filesystem::path proc_root, std::filesystem::path net_dir);

  std::uint32_t tcp_table(void* buffer, std::uint32_t* size, AddressFamily family) override;
  std::uint32_t udp_table(void* buffer, std::uint32_t* size, AddressFamily family) override;

  // How many times the socket links of all processes were scanned; a poll that meets only
  // known sockets does not scan.
  std::uint64_t owner_scans() const { return owner_scans_; }

 private:
  enum Table { Tcp4, Tcp6, Udp4, Udp6 };
  std::uint32_t query(Table table, void* buffer, std::uint32_t* size);
  std::optional<std::string> build(Table table);
  void resolve_owners(const std::vector<std::uint64_t>& inodes);
  void scan_owners();
  std::uint32_t owner_of(std::uint64_t inode) const;

  std::filesystem::path proc_root_;
  std::filesystem::path net_dir_;
  // A table built by a size query, handed out by the fetch that follows it.
  std::array<std::optional<std::string>, 4> pending_;
  // Socket inode to owning pid, as of the last scan. A socket keeps its inode for life, so a
  // scan is needed only when an inode unknown to it appears.
  std::unordered_map<std::uint64_t, std::uint32_t> owners_;
  // Inodes that no process held at the last scan (kernel sockets, processes we may not read).
  std::unordered_set<std::uint64_t> unowned_;
  // Table reads since the last scan: one round of the four tables shares one scan.
  unsigned reads_since_scan_ = 0;
  bool scanned_ = false;
  std::uint64_t owner_scans_ = 0;
};

// Linux TCP state numbers (include/net/tcp_states.h) to the tables' numbering.
TcpState tcp_state_from_linux(unsigned linux_state);

}  // namespace hm
