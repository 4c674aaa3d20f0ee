#include "platform/linux/socket_owners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace hm {

namespace {

// A number of at most 32 bits written in decimal (a pid, a descriptor number).
std::optional<std::uint32_t> number_name(const char* name) {
  const std::optional<std::uint64_t> value = parse_whole_number(name);
  if (!value || *value > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

SocketOwners::SocketOwners(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

bool SocketOwners::all_known(const std::vector<std::uint64_t>& inodes) const {
  return std::ranges::all_of(inodes, [&](std::uint64_t inode) { return owners_.contains(inode) || unowned_.contains(inode); });
}

void SocketOwners::resolve(const std::vector<std::uint64_t>& wanted, const std::vector<std::uint64_t>& listed) {
  if (all_known(wanted)) return;
  // Every inode here was listed before the scan began, so one the scan did not find had no
  // owner we can see (a kernel socket, another user's process) or is already closed.
  // The quick scan reads again only the links that may have changed: every descriptor but
  // those that held a socket still listed. Such a number can still hold a new socket (the
  // process closed its copy of a shared socket and opened another), so a socket still missing
  // after it (and not missing before) is looked for again with every link read.
  std::unordered_set<std::uint64_t> was_unowned = std::move(unowned_);
  const std::unordered_set<std::uint64_t> alive(listed.begin(), listed.end());
  if (!scan(&alive)) {
    for (auto inode : wanted)
      if (!owners_.contains(inode) && was_unowned.contains(inode)) unowned_.insert(inode);
    if (!all_known(wanted)) scan(nullptr);
  }
  for (auto inode : wanted)
    if (!owners_.contains(inode)) unowned_.insert(inode);
}

bool SocketOwners::scan(const std::unordered_set<std::uint64_t>* alive) {
  owners_.clear();
  unowned_.clear();
  ++scans_;
  bool read_every_link = true;
  std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, std::uint64_t>> links;
  links.reserve(fd_links_.size());
  DIR* proc = ::opendir(proc_root_.c_str());
  if (proc == nullptr) return true;
  std::string fd_dir;
  char link[64];
  while (dirent* entry = ::readdir(proc)) {
    const std::optional<std::uint32_t> pid = number_name(entry->d_name);
    if (!pid) continue;
    fd_dir = (proc_root_ / entry->d_name / "fd").string();
    int dir_fd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) continue;  // gone, or not ours to read
    DIR* fds = ::fdopendir(dir_fd);
    if (fds == nullptr) {
      ::close(dir_fd);
      continue;
    }
    const auto known = alive ? fd_links_.find(*pid) : fd_links_.end();
    auto& process_links = links[*pid];
    while (dirent* fd_entry = ::readdir(fds)) {
      const std::optional<std::uint32_t> number = number_name(fd_entry->d_name);
      if (!number) continue;
      if (known != fd_links_.end()) {
        auto it = known->second.find(*number);
        if (it != known->second.end() && alive->contains(it->second)) {
          read_every_link = false;
          process_links.emplace(*number, it->second);
          add_owner(it->second, *pid);
          continue;
        }
      }
      ++links_read_;
      ssize_t n = ::readlinkat(dir_fd, fd_entry->d_name, link, sizeof link - 1);
      if (n <= 9 || std::memcmp(link, "socket:[", 8) != 0 || link[n - 1] != ']') continue;  // closed, or no socket
      const std::optional<std::uint64_t> inode =
          parse_whole_number(std::string_view(link + 8, static_cast<std::size_t>(n) - 9));
      if (!inode || *inode == 0) continue;
      process_links.emplace(*number, *inode);
      add_owner(*inode, *pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  fd_links_ = std::move(links);
  return read_every_link;
}

void SocketOwners::add_owner(std::uint64_t inode, std::uint32_t pid) {
  // A socket shared by several processes goes to the lowest pid, usually the one that made it.
  auto [it, inserted] = owners_.try_emplace(inode, pid);
  if (!inserted && pid < it->second) it->second = pid;
}

std::uint32_t SocketOwners::owner_of(std::uint64_t inode) const {
  if (inode == 0) return 0;
  auto it = owners_.find(inode);
  return it == owners_.end() ? 0 : it->second;
}

}  // namespace hm
