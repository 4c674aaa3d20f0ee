#pragma once
// The owning processes of sockets, found from the socket links under <proc_root>/*/fd.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hm {

class SocketOwners {
 public:
  explicit SocketOwners(std::filesystem::path proc_root);

  // Makes the owners of `wanted` known. Only a socket not met before starts a look at the
  // processes, and the look ends once it has found every such socket (and every socket whose
  // owner has ended since the last look). `listed` gives every socket inode the kernel's lists
  // hold now, `wanted` among them; it is asked only for a look. True when there was a look:
  // the owner of any socket may have changed then.
  bool resolve(const std::vector<std::uint64_t>& wanted, const std::function<std::vector<std::uint64_t>()>& listed);
  // The pid of the process holding the socket (the lowest of those looked at when several
  // do); 0 when none was found.
  std::uint32_t owner_of(std::uint64_t inode) const;

  // How many looks at the processes there were.
  std::uint64_t scans() const { return scans_; }
  // How many descriptor links were read in all of them.
  std::uint64_t links_read() const { return links_read_; }

 private:
  using InodeSet = std::unordered_set<std::uint64_t>;
  struct FdLink {
    std::uint32_t fd;
    std::uint64_t inode;  // 0 for a descriptor of anything but a socket
  };
  // A process's open descriptors as last looked at, in descriptor order.
  struct ProcessFds {
    std::vector<FdLink> links;
    std::uint64_t open = 0;  // how many it had open then, by the count of its descriptor folder
  };
  struct Process {
    std::uint32_t pid;
    std::uint64_t open;  // how many descriptors it has open now; 0 when that cannot be told
  };

  std::vector<Process> list_processes() const;
  // Looks at the descriptors of one process. With `alive`, a descriptor that held a socket
  // still listed is taken to hold it still and is not read again; without, every link is read.
  void look_at(const Process& process, const InodeSet* alive);
  bool read_new_numbers(int dir_fd, const Process& process, const ProcessFds& before, const InodeSet& alive,
                        ProcessFds& after);
  void read_listed_numbers(int dir_fd, const Process& process, const ProcessFds& before, const InodeSet* alive,
                           ProcessFds& after);
  // Reads descriptor `fd`'s link into `after`; false when it is not open.
  bool read_link(int dir_fd, std::uint32_t fd, const Process& process, ProcessFds& after);
  void found(std::uint64_t inode, std::uint32_t pid);

  std::filesystem::path proc_root_;
  // Whether the size of a process's descriptor folder is its number of open descriptors, as on
  // the real /proc since Linux 6.2. Then a look at a process reads only the numbers that may
  // have changed, and not its whole folder.
  bool counts_open_ = false;
  std::unordered_map<std::uint64_t, std::uint32_t> owners_;
  // Inodes looked for and not found: another user's, a kernel socket, or one already closed.
  InodeSet unowned_;
  std::unordered_map<std::uint32_t, ProcessFds> processes_;
  InodeSet missing_;  // during a look: the wanted inodes not found yet
  std::uint64_t scans_ = 0;
  std::uint64_t links_read_ = 0;
};

}  // namespace hm
