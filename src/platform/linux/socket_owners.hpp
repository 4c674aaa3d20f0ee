#pragma once
// The owning processes of sockets, found from the socket links under <proc_root>/*/fd.
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hm {

class SocketOwners {
 public:
  explicit SocketOwners(std::filesystem::path proc_root);

  // Makes the owners of `wanted` known: a look at the processes happens only when one of them
  // is new. `listed`: every socket inode the kernel's lists hold now (`wanted` among them).
  void resolve(const std::vector<std::uint64_t>& wanted, const std::vector<std::uint64_t>& listed);
  // The pid of the process holding the socket (the lowest when several do); 0 when none was
  // found or the inode was never asked for.
  std::uint32_t owner_of(std::uint64_t inode) const;

  // How many times the processes' links were scanned.
  std::uint64_t scans() const { return scans_; }
  // How many descriptor links were read in all those scans.
  std::uint64_t links_read() const { return links_read_; }

 private:
  bool all_known(const std::vector<std::uint64_t>& inodes) const;
  // With `alive` (the listed socket inodes) a quick scan, else one that reads every link.
  // True when it read every link it met.
  bool scan(const std::unordered_set<std::uint64_t>* alive);
  void add_owner(std::uint64_t inode, std::uint32_t pid);

  std::filesystem::path proc_root_;
  // Socket inode to owning pid, as of the last scan. A socket keeps its inode for life, so a
  // scan is needed only when an inode unknown to it appears.
  std::unordered_map<std::uint64_t, std::uint32_t> owners_;
  // Inodes that no process held at the last scan.
  std::unordered_set<std::uint64_t> unowned_;
  // Per pid, the socket inode each descriptor number linked to at the last scan, so that a
  // scan need not read every link again.
  std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, std::uint64_t>> fd_links_;
  std::uint64_t scans_ = 0;
  std::uint64_t links_read_ = 0;
};

}  // namespace hm
