#pragma once
// What tests and benchmarks that load BPF programs need so they never touch the machine's own
// traffic or mounts: private network and mount namespaces for the calling process (with the
// loopback device up) and a cgroup of their own under the cgroup-v2 mount.
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace hm::test {

// Why this process cannot load BPF into a cgroup of its own, or nothing when it can.
inline std::optional<std::string> kernel_sandbox_unavailable() {
  if (::geteuid() != 0) return "loading BPF programs and making cgroups needs root";
  if (!std::filesystem::exists("/sys/kernel/btf/vmlinux")) return "the kernel has no BTF";
  return std::nullopt;
}

// Moves the calling process into new network and mount namespaces; mounts made afterwards are
// seen by no one else and vanish with the process. Needs a single-threaded process.
inline std::expected<void, std::string> enter_private_namespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return std::unexpected(std::string("cannot make private namespaces: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::unexpected(std::string("cannot make the mounts private: ") + std::strerror(errno));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
            (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) return std::unexpected(std::string("cannot bring up the loopback device: ") + std::strerror(errno));
  return {};
}

// The cgroup-v2 mount (/sys/fs/cgroup, or /sys/fs/cgroup/unified in a hybrid layout).
inline std::optional<std::filesystem::path> cgroup2_mount() {
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, folder, type;
    fields >> device >> folder >> type;
    if (type == "cgroup2") return folder;
  }
  return std::nullopt;
}

// A fresh cgroup under the cgroup-v2 mount, removed at destruction (its processes must have
// ended by then).
class TestCgroup {
 public:
  static std::expected<std::unique_ptr<TestCgroup>, std::string> create() {
    static std::atomic<int> counter{0};
    std::optional<std::filesystem::path> mount = cgroup2_mount();
    if (!mount) return std::unexpected(std::string("no cgroup v2 file system is mounted"));
    std::filesystem::path path =
        *mount / ("hm-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    if (::mkdir(path.c_str(), 0755) != 0)
      return std::unexpected("cannot create the cgroup " + path.string() + ": " + std::strerror(errno));
    return std::unique_ptr<TestCgroup>(new TestCgroup(path));
  }
  ~TestCgroup() { ::rmdir(path_.c_str()); }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Moves a process in ("0" is the caller). Async-signal-safe, for use between fork and exec.
  bool add(const char* pid) const {
    int fd = ::open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
    bool added = fd >= 0 && ::write(fd, pid, std::strlen(pid)) > 0;
    if (fd >= 0) ::close(fd);
    return added;
  }

 private:
  explicit TestCgroup(std::filesystem::path path) : path_(std::move(path)), procs_((path_ / "cgroup.procs").string()) {}
  std::filesystem::path path_;
  std::string procs_;
};

}  // namespace hm::test
