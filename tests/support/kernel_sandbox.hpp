#pragma once
// What tests and benchmarks that load BPF programs need so they never touch the machine's own
// traffic or mounts: private network and mount namespaces for the calling process (with the
// loopback device up) and a cgroup of their own under the cgroup-v2 mount.
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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

// A fresh cgroup under the cgroup-v2 mount, removed at destruction once its processes have left
// it. A process that was waited for may still be leaving (the kernel unlinks it from its cgroup
// after its last switch), so the removal is tried again until a deadline; what is still there
// then is named, killed and removed, and the program ends with a failure at its exit.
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
  ~TestCgroup() {
    leave(path_);
    if (remove_within(path_, std::chrono::seconds(60))) return;
    std::fprintf(stderr, "\nfailed: the test cgroup %s still held processes a minute after the test: %s\n",
                 path_.c_str(), members(path_).c_str());
    kill_all(path_);
    if (!remove_within(path_, std::chrono::seconds(10)))
      std::fprintf(stderr, "failed: the test cgroup %s could not be removed: %s\n", path_.c_str(), std::strerror(errno));
    fail_at_exit();
  }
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

  // Moves this process out of `cgroup` into its parent, when it is in it.
  static void leave(const std::filesystem::path& cgroup) {
    std::ifstream own("/proc/self/cgroup");
    std::optional<std::filesystem::path> mount = cgroup2_mount();
    for (std::string line; mount && std::getline(own, line);)
      if (line.starts_with("0::") && *mount / std::filesystem::path(line.substr(3)).relative_path() == cgroup)
        std::ofstream(cgroup.parent_path() / "cgroup.procs") << "0" << std::flush;
  }

  // Removes `cgroup` and the cgroups below it (a program under test may make some), each once its
  // processes have left; false when one is still there at `limit`.
  static bool remove_within(const std::filesystem::path& cgroup, std::chrono::seconds limit) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cgroup, ec))
      if (entry.is_directory(ec) && !remove_within(entry.path(), limit)) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
      if (::rmdir(cgroup.c_str()) == 0 || errno == ENOENT) return true;
      if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(pause);
    }
  }

  // The processes of `cgroup` and its cgroups below, as "pid (command)".
  static std::string members(const std::filesystem::path& cgroup) {
    std::string out;
    std::error_code ec;
    std::ifstream procs(cgroup / "cgroup.procs");
    for (std::string pid; procs >> pid;) {
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      std::getline(comm, name);
      out += (out.empty() ? "" : ", ") + pid + " (" + name + ")";
    }
    for (const auto& entry : std::filesystem::directory_iterator(cgroup, ec))
      if (entry.is_directory(ec)) {
        const std::string below = members(entry.path());
        if (!below.empty()) out += (out.empty() ? "" : ", ") + below;
      }
    return out.empty() ? "none listed" : out;
  }

  // Every process of `cgroup` and below killed by the kernel (cgroup.kill), else one by one.
  static void kill_all(const std::filesystem::path& cgroup) {
    if (std::ofstream(cgroup / "cgroup.kill") << "1" << std::flush) return;
    std::error_code ec;
    std::ifstream procs(cgroup / "cgroup.procs");
    for (pid_t pid; procs >> pid;) ::kill(pid, SIGKILL);
    for (const auto& entry : std::filesystem::directory_iterator(cgroup, ec))
      if (entry.is_directory(ec)) kill_all(entry.path());
  }

  // The program ends with status 1 however its tests went, so that the leftover is not missed.
  static void fail_at_exit() {
    static const bool registered = std::atexit([] {
      std::fflush(nullptr);
      ::_exit(1);
    }) == 0;
    (void)registered;
  }

  std::filesystem::path path_;
  std::string procs_;
};

}  // namespace hm::test
