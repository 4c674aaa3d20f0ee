// The engine service as built (harrowmark-engine) under a member's attacks on what it holds, in a
// memory cgroup of this benchmark's own limited as its unit limits it (MemoryMax=2G), in network
// and mount namespaces of its own; needs root.
//
// BM_ServiceUnderAttack: root fills the record to about its bound (1,320,000 persistent filters
// in two sessions); then a member (nobody, with the service's group) attacks at once: three
// sessions of 1,000,000 persistent filters each, 700,000 dynamic filters held, and 16 connections
// of 16 enumerations each that are never read; then the service restarts and reads the record.
// `peak_mb`: the cgroup's peak memory while root filled and the member attacked (target: below
// 75 % of MemoryMax, 1,536 MB), of which `kernel_mb` the kernel's (the nftables sets) and the
// rest the service's own and the page cache of its record; `service_peak_mb`: the service's
// peak resident memory. `restart_peak_mb`, `restart_service_peak_mb`, `restart_s`: the same for
// the restart (the cgroup's peak counts the tables the kernel kept). `member_commits`: the
// member's commits that went through (the dynamic one); `enumerations`: the member's enumerations
// the service let it open; `log_lines`: the lines the service wrote. An error when the service
// did not live through an attack or its restart. A smoke run gives the service a hundredth of its
// filters (--filters) and attacks with a hundredth.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/kernel_sandbox.hpp"
#include "../tests/support/member_attacks.hpp"
#include "../tests/support/temp_dir.hpp"
#include "process_runs.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MEMORY_MAX = std::uint64_t{2} << 30;
constexpr uid_t MEMBER = 65534;
constexpr const char* MEMBER_GROUP = "nogroup";

struct Scale {
  std::size_t root_filters = 660'000;  // in each of two sessions
  std::size_t member_persistent = 1'000'000;
  std::size_t member_dynamic = 700'000;
  std::optional<std::size_t> service_filters;  // --filters
};
Scale g_scale;

// A memory cgroup of its own: cgroup v1's memory controller where it is mounted, else v2's.
class MemoryCgroup {
 public:
  static std::expected<std::unique_ptr<MemoryCgroup>, std::string> create(std::uint64_t max_bytes) {
    const std::string name = "hm-bench-memory-" + std::to_string(::getpid());
    std::filesystem::path path;
    bool v1 = std::filesystem::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    if (v1) {
      path = std::filesystem::path("/sys/fs/cgroup/memory") / name;
    } else if (auto mount = hm::test::cgroup2_mount()) {
      path = *mount / name;
    } else {
      return std::unexpected(std::string("no memory cgroup"));
    }
    std::error_code ec;
    if (!std::filesystem::create_directory(path, ec))
      return std::unexpected("cannot create the cgroup " + path.string() + ": " + ec.message());
    auto cgroup = std::unique_ptr<MemoryCgroup>(new MemoryCgroup(path, v1));
    if (!cgroup->write(v1 ? "memory.limit_in_bytes" : "memory.max", std::to_string(max_bytes)))
      return std::unexpected("cannot limit the memory of " + path.string());
    return cgroup;
  }
  ~MemoryCgroup() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path procs() const { return path_ / "cgroup.procs"; }
  // The peak since the last reset, and the kernel's part of it (none under v2, which keeps no
  // peak of it).
  double peak_mb() const { return number(v1_ ? "memory.max_usage_in_bytes" : "memory.peak") / (1 << 20); }
  std::optional<double> kernel_peak_mb() const {
    if (!v1_) return std::nullopt;
    return number("memory.kmem.max_usage_in_bytes") / (1 << 20);
  }
  // Under v2 the peak is the cgroup's whole life.
  void reset_peak() {
    if (v1_) {
      write("memory.max_usage_in_bytes", "0");
      write("memory.kmem.max_usage_in_bytes", "0");
    }
  }
  std::uint64_t oom_kills() const {
    std::ifstream in(path_ / (v1_ ? "memory.oom_control" : "memory.events"));
    for (std::string key, value; in >> key >> value;)
      if (key == "oom_kill") return std::stoull(value);
    return 0;
  }

 private:
  MemoryCgroup(std::filesystem::path path, bool v1) : path_(std::move(path)), v1_(v1) {}
  bool write(const char* file, const std::string& value) const {
    std::ofstream out(path_ / file);
    out << value;
    return static_cast<bool>(out.flush());
  }
  double number(const char* file) const {
    std::ifstream in(path_ / file);
    double value = 0;
    in >> value;
    return value;
  }
  std::filesystem::path path_;
  bool v1_;
};

// A forked process of the member (or of root) that runs `body` and exits with what it returns,
// or, when `body` calls the hold it is given with its result, tells that result and stays until
// it is killed (holding what it made). Forked while this process has no other thread.
using Hold = std::function<void(int result)>;
class Attacker {
 public:
  Attacker(bool member, std::function<int(const Hold& hold)> body) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (member) {
        const group* found = ::getgrnam(MEMBER_GROUP);
        if (!found || ::setgroups(0, nullptr) != 0 || ::setgid(found->gr_gid) != 0 || ::setuid(MEMBER) != 0)
          ::_exit(99);
      }
      ::_exit(body([&](int result) {
        const auto byte = static_cast<unsigned char>(result);
        (void)!::write(pipe[1], &byte, 1);
        ::pause();
        ::_exit(0);
      }));
    }
    ::close(pipe[1]);
    ready_ = pipe[0];
  }
  ~Attacker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) ::close(ready_);
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  // What `body` held with or returned; -1 when it ended otherwise.
  int result() {
    if (result_) return *result_;
    unsigned char byte = 0;
    if (ready_ >= 0 && ::read(ready_, &byte, 1) == 1) return *(result_ = byte);
    int status = 0;
    if (pid_ <= 0 || ::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
    return *(result_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  std::optional<int> result_;
};

// The attacks of the member's processes: the dynamic sessions' filters and the enumerations are
// held, with what went through, until the process is killed.
int fill(const std::filesystem::path& socket, int sessions, std::size_t count, bool persistent, std::size_t first,
         const Hold& hold) {
  hm::WfpEngineClient client(socket);
  const int committed = hm::test::fill(client, sessions, count, persistent, first);
  if (!persistent) hold(committed);
  return committed;
}
int enumerate(const std::filesystem::path& socket, int connections, int each, const Hold& hold) {
  hm::WfpEngineClient client(socket);
  hold(std::min(hm::test::enumerate(client, connections, each), 255));
  return 0;
}

// The service as built, in `cgroup`, its lines appended to `log`; whether it listens (within a
// quarter of an hour: a restart reads the whole record first) and how long that took.
struct RunningService {
  std::optional<hm::bench::ChildProcess> process;
  double started_s = 0;
};
bool start_service(RunningService& service, const std::filesystem::path& dir, const MemoryCgroup& memory,
                   const hm::test::TestCgroup& marks) {
  const std::filesystem::path log = dir / "engine.log";
  const auto listening = [&] {
    const std::string text = hm::bench::file_text(log);
    std::size_t n = 0;
    for (auto at = text.find("listening on"); at != std::string::npos; at = text.find("listening on", at + 1)) ++n;
    return n;
  };
  const std::size_t before = listening();
  std::vector<std::string> args{"/bin/sh",
                                "-c",
                                "echo $$ >\"$1\" && shift && exec \"$@\" 2>>\"$LOG\"",
                                "service",
                                memory.procs().string(),
                                HM_ENGINE,
                                "--socket=" + (dir / "engine.sock").string(),
                                "--state-dir=" + (dir / "state").string(),
                                "--cgroup=" + marks.path().string(),
                                std::string("--group=") + MEMBER_GROUP};
  if (g_scale.service_filters) args.push_back("--filters=" + std::to_string(*g_scale.service_filters));
  std::vector<std::string> env = hm::bench::environment_with_display("");
  env.push_back("LOG=" + log.string());
  const auto start = std::chrono::steady_clock::now();
  service.process.emplace(std::move(args), std::move(env), SIGTERM);
  while (listening() == before && std::chrono::steady_clock::now() - start < 15min) {
    if (service.process->ending() != "running") return false;
    std::this_thread::sleep_for(20ms);
  }
  service.started_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return listening() > before;
}

void BM_ServiceUnderAttack(benchmark::State& state) {
  if (auto why = hm::test::kernel_sandbox_unavailable()) return state.SkipWithError(why->c_str());
  if (auto why = hm::bench::enter_private_namespaces()) return state.SkipWithError(why->c_str());
  if (!::getgrnam(MEMBER_GROUP)) return state.SkipWithError("no group nogroup for the member");
  auto marks = hm::test::TestCgroup::create();
  if (!marks) return state.SkipWithError(marks.error().c_str());
  auto memory = MemoryCgroup::create(MEMORY_MAX);
  if (!memory) return state.SkipWithError(memory.error().c_str());
  for (auto _ : state) {
    hm::test::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::filesystem::path socket = dir.path() / "engine.sock";
    RunningService service;
    if (!start_service(service, dir.path(), **memory, **marks)) return state.SkipWithError("the service did not start");
    (*memory)->reset_peak();
    const auto alive = [&] { return service.process->ending() == "running"; };

    const int root_commits = Attacker(false, [&](const Hold& hold) {
                               return fill(socket, 2, g_scale.root_filters, true, 0, hold);
                             }).result();
    if (root_commits != 2 || !alive()) return state.SkipWithError("root's filters did not go in");
    const std::size_t member_first = 2 * g_scale.root_filters;
    int member_commits = Attacker(true, [&](const Hold& hold) {
                           return fill(socket, 3, g_scale.member_persistent, true, member_first, hold);
                         }).result();
    Attacker dynamic(true, [&](const Hold& hold) {
      return fill(socket, 1, g_scale.member_dynamic, false, member_first + 3 * g_scale.member_persistent, hold);
    });
    member_commits += dynamic.result();
    Attacker enumerations(true, [&](const Hold& hold) { return enumerate(socket, 16, 16, hold); });
    const int opened = enumerations.result();
    state.counters["peak_mb"] = (*memory)->peak_mb();
    if (auto kernel = (*memory)->kernel_peak_mb()) state.counters["kernel_mb"] = *kernel;
    state.counters["service_peak_mb"] = hm::bench::status_mb(service.process->pid(), "VmHWM").value_or(0);
    state.counters["member_commits"] = member_commits;
    state.counters["enumerations"] = opened;
    if (!alive() || (*memory)->oom_kills() != 0)
      return state.SkipWithError("the service did not live through the attacks");

    // Its restart reads the record at its bound.
    service.process.reset();
    (*memory)->reset_peak();
    if (!start_service(service, dir.path(), **memory, **marks))
      return state.SkipWithError("the service did not start again with its record");
    state.counters["restart_s"] = service.started_s;
    state.counters["restart_peak_mb"] = (*memory)->peak_mb();
    state.counters["restart_service_peak_mb"] = hm::bench::status_mb(service.process->pid(), "VmHWM").value_or(0);
    const std::string log = hm::bench::file_text(dir.path() / "engine.log");
    state.counters["log_lines"] = static_cast<double>(std::count(log.begin(), log.end(), '\n'));
    if (log.find("kept as") != std::string::npos) return state.SkipWithError("the service set its own record aside");
    if ((*memory)->oom_kills() != 0) return state.SkipWithError("the restart was killed for its memory");
    state.SetIterationTime(service.started_s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (hm::bench::smoke_run(argc, argv)) g_scale = {6'600, 10'000, 5'000, 20'000};
  benchmark::RegisterBenchmark("BM_ServiceUnderAttack", BM_ServiceUnderAttack)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
