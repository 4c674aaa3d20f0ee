// The flow owners on Linux: BPF programs (see bpf/flow_owners.bpf.c) loaded through a libbpf
// skeleton, and the executable paths of the processes they name: as the programs spelled them,
// else read from /proc.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "flow_owners.skel.h"
#include "service/nft/app_marker.hpp"
#include "platform/linux/errno_text.hpp"
#include "service/nft/flow_owners.hpp"

namespace hm {

hm_flow_key flow_key_of(const NflogPacket& packet) {
  hm_flow_key key{};
  key.protocol = packet.protocol;
  key.v6 = packet.v6 ? 1 : 0;
  key.local_port = packet.local_port;
  key.remote_port = packet.remote_port;
  std::memcpy(key.remote, packet.remote.data(), packet.v6 ? 16 : 4);
  return key;
}

namespace {

// Paths are read once per process and program; past this many the cache starts again.
constexpr std::size_t MAX_CACHED_PATHS = 4096;

// The change time of the file open as `fd`, in ns since the epoch, as the programs read it.
std::optional<std::uint64_t> change_time_of(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_CTIME, &info) != 0 || !(info.stx_mask & STATX_CTIME)) return std::nullopt;
  return static_cast<std::uint64_t>(info.stx_ctime.tv_sec) * 1'000'000'000u + info.stx_ctime.tv_nsec;
}

// The path of the program process `owner.tgid` runs, when it is still the file the programs saw
// (the pid may have been reused by another program since, and the inode number by another
// file); empty otherwise.
std::string exe_path_of(const hm_flow_owner& owner) {
  const std::string link = fmt::format("/proc/{}/exe", owner.tgid);
  const int fd = ::open(link.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  std::string path;
  std::optional<ExecutableKey> key = executable_key_of_open_file(fd);
  const bool same_file = owner.exe_inode == 0 || (key && key->inode == owner.exe_inode &&
                                                  change_time_of(fd) == owner.exe_change_time);
  if (same_file) {
    // Read through the descriptor, so the path is of the file just checked.
    std::array<char, 4096> buffer{};
    const ssize_t length =
        ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buffer.data(), buffer.size() - 1);
    if (length > 0) path.assign(buffer.data(), static_cast<std::size_t>(length));
  }
  ::close(fd);
  return path;
}

// The path an entry of the programs' path map spells, or empty while it is incomplete.
std::string exe_path_spelled(const hm_exe_path& spelled) {
  if (spelled.complete == 0 || spelled.length > sizeof spelled.names) return {};
  // Names from the file up to the root, each ended by a NUL: joined the other way round.
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at < spelled.length;) {
    const std::string_view name(&spelled.names[at], ::strnlen(&spelled.names[at], spelled.length - at));
    names.push_back(name);
    at += name.size() + 1;
  }
  if (names.empty()) return {};
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) (path += '/') += *name;
  return path;
}

class BpfFlowOwners final : public FlowOwners {
 public:
  explicit BpfFlowOwners(flow_owners_bpf* skeleton) : skeleton_(skeleton) {}
  ~BpfFlowOwners() override {
    for (bpf_link* link : links_)
      if (link != nullptr) bpf_link__destroy(link);
    flow_owners_bpf__destroy(skeleton_);
  }
  BpfFlowOwners(const BpfFlowOwners&) = delete;
  BpfFlowOwners& operator=(const BpfFlowOwners&) = delete;

  std::expected<void, std::string> attach(const std::filesystem::path& cgroup) {
    if (int error = flow_owners_bpf__load(skeleton_); error != 0)
      return std::unexpected("cannot load the flow-recording programs: " + errno_text(-error));
    const int cgroup_fd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroup_fd < 0) return std::unexpected("cannot open the cgroup " + cgroup.string() + ": " + errno_text(errno));
    const std::array<bpf_program*, 3> programs = {skeleton_->progs.remember_tcp_connect,
                                                  skeleton_->progs.remember_sendmsg4,
                                                  skeleton_->progs.remember_sendmsg6};
    std::expected<void, std::string> attached;
    for (std::size_t i = 0; i < programs.size() && attached; ++i) {
      links_[i] = bpf_program__attach_cgroup(programs[i], cgroup_fd);
      if (links_[i] == nullptr) attached = not_attached(programs[i], cgroup);
    }
    // The route lookup programs run for every process: they keep to those of the cgroup.
    const std::uint32_t first = 0;
    if (attached &&
        bpf_map_update_elem(bpf_map__fd(skeleton_->maps.followed_cgroup), &first, &cgroup_fd, BPF_ANY) != 0)
      attached = std::unexpected("cannot name the cgroup " + cgroup.string() + " to the flow-recording programs: " +
                                 errno_text(errno));
    const std::array<bpf_program*, 2> lookups = {skeleton_->progs.remember_datagram_route4,
                                                 skeleton_->progs.remember_datagram_route6};
    for (std::size_t i = 0; i < lookups.size() && attached; ++i) {
      links_[programs.size() + i] = bpf_program__attach_trace(lookups[i]);
      if (links_[programs.size() + i] == nullptr) attached = not_attached(lookups[i], cgroup);
    }
    ::close(cgroup_fd);
    return attached;
  }

  std::optional<FlowOwner> owner_of(const NflogPacket& packet) override {
    const hm_flow_key key = flow_key_of(packet);
    hm_flow_owner found{};
    if (bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.flows), &key, &found) != 0) return std::nullopt;
    FlowOwner owner{found.tgid, {}};
    const ProcessFile process{found.tgid, found.exe_device, found.exe_inode, found.exe_change_time,
                              found.exe_generation};
    if (auto cached = paths_.find(process); cached != paths_.end()) {
      owner.exe_path = cached->second;
      return owner;
    }
    owner.exe_path = spelled_path_of(found);
    if (owner.exe_path.empty()) owner.exe_path = exe_path_of(found);
    if (paths_.size() >= MAX_CACHED_PATHS) paths_.clear();
    // A process that has ended is asked again: its pid may come back with the same program.
    if (!owner.exe_path.empty()) paths_.emplace(process, owner.exe_path);
    return owner;
  }

 private:
  static std::unexpected<std::string> not_attached(const bpf_program* program, const std::filesystem::path& cgroup) {
    return std::unexpected(fmt::format("cannot attach the {} program for {}: {}", bpf_program__name(program),
                                       cgroup.string(), errno_text(errno)));
  }

  // The path the programs spelled for the executable file of `owner`, when they completed it.
  std::string spelled_path_of(const hm_flow_owner& owner) {
    const hm_exe_file key{owner.exe_device, owner.exe_inode, owner.exe_change_time, owner.exe_generation, 0};
    if (bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.exe_paths), &key, spelled_.get()) != 0) return {};
    return exe_path_spelled(*spelled_);
  }

  flow_owners_bpf* skeleton_;
  std::array<bpf_link*, 5> links_{};
  std::unique_ptr<hm_exe_path> spelled_ = std::make_unique<hm_exe_path>();  // too large for the stack
  // A process and the file it ran: a pid and an inode number may each be reused.
  struct ProcessFile {
    std::uint32_t pid;
    std::uint64_t device, inode, change_time;
    std::uint32_t generation;
    auto operator<=>(const ProcessFile&) const = default;
  };
  std::map<ProcessFile, std::string> paths_;
};

}  // namespace

std::expected<std::unique_ptr<FlowOwners>, std::string> FlowOwners::attach(const std::filesystem::path& cgroup) {
  flow_owners_bpf* skeleton = flow_owners_bpf__open();
  if (skeleton == nullptr) return std::unexpected("cannot open the flow-recording programs: " + errno_text(errno));
  auto owners = std::make_unique<BpfFlowOwners>(skeleton);
  if (auto attached = owners->attach(cgroup); !attached) return std::unexpected(attached.error());
  return owners;
}

}  // namespace hm
