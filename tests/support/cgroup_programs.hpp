#pragma once
// What the socket-marking programs leave on a cgroup, for tests that attach them.
#include <bpf/bpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>

namespace hm::test {

// The hooks the socket-marking programs attach to.
inline constexpr std::array<bpf_attach_type, 5> MARKER_HOOKS = {
    BPF_CGROUP_INET_SOCK_CREATE, BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_INET6_CONNECT, BPF_CGROUP_UDP4_SENDMSG,
    BPF_CGROUP_UDP6_SENDMSG};

// How many programs are attached to `cgroup` at the hook of `type`; -1 when it cannot be asked.
inline int attached_programs(const std::filesystem::path& cgroup, bpf_attach_type type) {
  int fd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::array<std::uint32_t, 8> ids{};
  std::uint32_t count = ids.size();
  int result = bpf_prog_query(fd, type, 0, nullptr, ids.data(), &count);
  if (fd >= 0) ::close(fd);
  return result == 0 ? static_cast<int>(count) : -1;
}

// Whether each marker hook of `cgroup` holds `count` programs, waiting up to 30 s for the
// kernel, which releases an unpinned link on a work queue.
inline bool hooks_hold_soon(const std::filesystem::path& cgroup, int count) {
  for (bpf_attach_type hook : MARKER_HOOKS) {
    int attached = -1;
    for (int i = 0; i < 30000 && attached != count; ++i) {
      attached = attached_programs(cgroup, hook);
      if (attached != count) ::usleep(1000);
    }
    if (attached != count) return false;
  }
  return true;
}

}  // namespace hm::test
