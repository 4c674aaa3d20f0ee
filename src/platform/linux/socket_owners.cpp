#include "platform/linux/socket_owners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/text.hpp"

namespace hm {

namespace {

// New descriptors take the lowest free numbers. A process whose new descriptors are not found
// among its lowest free numbers and this many more (it placed one with dup2) is read whole.
constexpr std::uint64_t FREE_NUMBERS_TRIED = 8;

// A number of at most 32 bits written in decimal (a pid, a descriptor number).
std::optional<std::uint32_t> number_name(const char* name) {
  const std::optional<std::uint64_t> value = parse_whole_number(name);
  if (!value || *value > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

bool folder_sizes_count_descriptors(const std::filesystem::path& root) {
  struct statfs fs {};
  struct stat own {};
  return ::statfs(root.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC &&
         ::stat((root / "self" / "fd").c_str(), &own) == 0 && own.st_size > 0;
}

}  // namespace

SocketOwners::SocketOwners(std::filesystem::path proc_root)
    : proc_root_(std::move(proc_root)), counts_open_(folder_sizes_count_descriptors(proc_root_)) {}

std::uint32_t SocketOwners::owner_of(std::uint64_t inode) const {
  if (inode == 0) return 0;
  auto it = owners_.find(inode);
  return it == owners_.end() ? 0 : it->second;
}

std::vector<SocketOwners::Process> SocketOwners::list_processes() const {
  std::vector<Process> processes;
  DIR* proc = ::opendir(proc_root_.c_str());
  if (proc == nullptr) return processes;
  char fd_dir[32];
  while (const dirent* entry = ::readdir(proc)) {
    const std::optional<std::uint32_t> pid = number_name(entry->d_name);
    if (!pid) continue;
    Process process{*pid, 0};
    if (counts_open_) {
      struct stat fds {};
      std::snprintf(fd_dir, sizeof fd_dir, "%u/fd", *pid);
      if (::fstatat(::dirfd(proc), fd_dir, &fds, 0) != 0) continue;  // ended
      process.open = static_cast<std::uint64_t>(fds.st_size);
    }
    processes.push_back(process);
  }
  ::closedir(proc);
  std::ranges::sort(processes, {}, &Process::pid);
  return processes;
}

bool SocketOwners::resolve(const std::vector<std::uint64_t>& wanted,
                           const std::function<std::vector<std::uint64_t>()>& listed) {
  const auto known = [&](std::uint64_t inode) { return owners_.contains(inode) || unowned_.contains(inode); };
  if (std::ranges::all_of(wanted, known)) return false;
  ++scans_;
  const std::vector<Process> processes = list_processes();
  const auto running = [&](std::uint32_t pid) { return std::ranges::binary_search(processes, pid, {}, &Process::pid); };
  // Forget what is gone: sockets no longer listed, processes that ended. A socket whose owner
  // ended lives on in another process (a child that inherited it) and is looked for again.
  const std::vector<std::uint64_t> listed_now = listed();
  const InodeSet alive(listed_now.begin(), listed_now.end());
  std::unordered_set<std::uint32_t> closed_a_socket;
  missing_.clear();
  std::erase_if(owners_, [&](const auto& owner) {
    if (!alive.contains(owner.first)) {
      closed_a_socket.insert(owner.second);
      return true;
    }
    if (running(owner.second)) return false;
    missing_.insert(owner.first);
    return true;
  });
  std::erase_if(unowned_, [&](std::uint64_t inode) { return !alive.contains(inode); });
  std::erase_if(processes_, [&](const auto& process) { return !running(process.first); });
  for (std::uint64_t inode : wanted)
    if (!known(inode)) missing_.insert(inode);

  // Every socket here was listed before the look began, so one that no process is found to
  // hold has no owner we can see (a kernel socket, another user's process) or is closed.
  // A new socket is most likely in a process not looked at before, or whose count of open
  // descriptors changed, or that closed a socket (whose number a new one takes): those first,
  // then the others, each read only where it may have changed. A number that held a socket
  // still listed can yet hold a new one (the process closed its copy of a shared socket and
  // opened another), so what is still missing after that is looked for with every link read.
  std::vector<Process> order;
  order.reserve(processes.size());
  const auto may_have_changed = [&](const Process& process) {
    const auto record = processes_.find(process.pid);
    return !counts_open_ || record == processes_.end() || record->second.open != process.open ||
           closed_a_socket.contains(process.pid);
  };
  std::ranges::copy_if(processes, std::back_inserter(order), may_have_changed);
  std::ranges::remove_copy_if(processes, std::back_inserter(order), may_have_changed);
  for (const InodeSet* only_changes : {&alive, static_cast<const InodeSet*>(nullptr)})
    for (const Process& process : order) {
      if (missing_.empty()) break;
      look_at(process, only_changes);
    }
  unowned_.insert(missing_.begin(), missing_.end());
  missing_.clear();
  return true;
}

void SocketOwners::look_at(const Process& process, const InodeSet* alive) {
  char fd_dir[32];
  std::snprintf(fd_dir, sizeof fd_dir, "%u/fd", process.pid);
  const int dir_fd = ::open((proc_root_ / fd_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const auto record = processes_.find(process.pid);
  if (dir_fd < 0) {  // ended, or not ours to read
    if (record != processes_.end()) processes_.erase(record);
    return;
  }
  const bool looked_before = record != processes_.end();
  const ProcessFds before = looked_before ? std::move(record->second) : ProcessFds{};
  ProcessFds after;
  after.open = process.open;
  if (!(alive && counts_open_ && looked_before && read_new_numbers(dir_fd, process, before, *alive, after))) {
    after.links.clear();
    read_listed_numbers(dir_fd, process, before, alive, after);
  }
  ::close(dir_fd);
  std::ranges::sort(after.links, {}, &FdLink::fd);
  processes_.insert_or_assign(process.pid, std::move(after));
}

bool SocketOwners::read_new_numbers(int dir_fd, const Process& process, const ProcessFds& before,
                                    const InodeSet& alive, ProcessFds& after) {
  // Without listing the folder: the numbers that held anything but a socket still listed are
  // read again, then the lowest numbers that were free, until the count of open descriptors
  // is reached.
  std::uint64_t open = 0;
  for (const FdLink& link : before.links) {
    if (link.inode != 0 && alive.contains(link.inode)) {
      after.links.push_back(link);
      ++open;
    } else if (read_link(dir_fd, link.fd, process, after)) {
      ++open;
    }
  }
  if (open > process.open) return false;
  std::uint64_t to_find = process.open - open;
  std::uint64_t tries_left = to_find + FREE_NUMBERS_TRIED;
  auto held = before.links.begin();
  for (std::uint32_t fd = 0; to_find > 0 && tries_left > 0; ++fd) {
    while (held != before.links.end() && held->fd < fd) ++held;
    if (held != before.links.end() && held->fd == fd) continue;
    --tries_left;
    if (read_link(dir_fd, fd, process, after)) --to_find;
  }
  return to_find == 0;
}

void SocketOwners::read_listed_numbers(int dir_fd, const Process& process, const ProcessFds& before,
                                       const InodeSet* alive, ProcessFds& after) {
  const int list_fd = ::dup(dir_fd);
  DIR* fds = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (fds == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    return;
  }
  while (const dirent* entry = ::readdir(fds)) {
    const std::optional<std::uint32_t> fd = number_name(entry->d_name);
    if (!fd) continue;
    if (alive) {
      const auto held = std::ranges::lower_bound(before.links, *fd, {}, &FdLink::fd);
      if (held != before.links.end() && held->fd == *fd && held->inode != 0 && alive->contains(held->inode)) {
        after.links.push_back(*held);
        continue;
      }
    }
    read_link(dir_fd, *fd, process, after);
  }
  ::closedir(fds);
}

bool SocketOwners::read_link(int dir_fd, std::uint32_t fd, const Process& process, ProcessFds& after) {
  char name[16];
  std::snprintf(name, sizeof name, "%u", fd);
  char link[64];
  ++links_read_;
  const ssize_t n = ::readlinkat(dir_fd, name, link, sizeof link);
  if (n < 0) return false;  // not open
  std::uint64_t inode = 0;
  constexpr std::string_view prefix = "socket:[";
  const std::string_view target(link, static_cast<std::size_t>(n));
  if (target.starts_with(prefix) && target.ends_with(']'))
    inode = parse_whole_number(target.substr(prefix.size(), target.size() - prefix.size() - 1)).value_or(0);
  after.links.push_back(FdLink{fd, inode});
  if (inode != 0) found(inode, process.pid);
  return true;
}

void SocketOwners::found(std::uint64_t inode, std::uint32_t pid) {
  // A socket shared by several processes goes to the lowest pid, usually the one that made it.
  const auto [it, inserted] = owners_.try_emplace(inode, pid);
  if (!inserted && pid < it->second) it->second = pid;
  unowned_.erase(inode);
  missing_.erase(inode);
}

}  // namespace hm
