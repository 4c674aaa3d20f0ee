// What the socket-marking programs add to a connect: socket() + connect() timed with the
// programs attached (and a map of 10,000 marked executables) against the same calls without
// them, taken in turn in one run: rounds of connects in a cgroup with the programs, then in one
// without. `marked:1` puts this program's own executable in the map, so every socket is marked
// at creation and again at connect; `marked:0` only looks it up. Counters: the medians with and
// without the programs and `overhead_us`, the difference. And how soon a blocked program that an
// update replaces is refused again (BM_RenameToRefused). Needs root; runs in private network
// and mount namespaces and cgroups of its own.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "../tests/support/kernel_sandbox.hpp"
#include "service/nft/app_marker.hpp"
#include "service/nft/wfp_engine_nft.hpp"
#include "wfp/wfp_session.hpp"
// Last: it brings X11's macros.
#include "process_runs.hpp"

namespace {

using hm::bench::connect_from;
using hm::test::TestCgroup;

constexpr int MARKED_EXECUTABLES = 10'000;
constexpr int CONNECTS_PER_ROUND = 200;

// The cgroup this process started in, to return to before the test cgroups go.
std::optional<std::filesystem::path> own_cgroup() {
  std::ifstream lines("/proc/self/cgroup");
  auto mount = hm::test::cgroup2_mount();
  for (std::string line; mount && std::getline(lines, line);)
    if (line.starts_with("0::")) return *mount / std::filesystem::path(line.substr(3)).relative_path();
  return std::nullopt;
}

bool move_into(const std::filesystem::path& cgroup) {
  std::ofstream procs(cgroup / "cgroup.procs");
  procs << "0" << std::flush;
  return procs.good();
}

// A loopback TCP listener, or a UDP peer address, in this process's network namespace.
class Target {
 public:
  explicit Target(int type) : type_(type) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address_.sin_port = htons(9);
    if (type != SOCK_STREAM) return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_port = 0;
    socklen_t length = sizeof address_;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~Target() {
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return ntohs(address_.sin_port); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Times socket() + connect(); the connection is then closed at once.
  double connect_us() {
    auto start = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, type_ | SOCK_CLOEXEC, 0);
    int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    auto end = std::chrono::steady_clock::now();
    if (connected != 0) return -1;
    if (listener_ >= 0) {
      ::close(::accept(listener_, nullptr, nullptr));
      linger reset{1, 0};  // no TIME_WAIT left to use up the local ports
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
    return std::chrono::duration<double, std::micro>(end - start).count();
  }

 private:
  int type_;
  int listener_ = -1;
  sockaddr_in address_{};
};

double median(std::vector<double>& samples) {
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

// Enters the private namespaces once for the whole program; why not, when it cannot.
std::optional<std::string> in_private_namespaces() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (auto unavailable = hm::test::kernel_sandbox_unavailable()) return unavailable;
    if (auto entered = hm::test::enter_private_namespaces(); !entered) return entered.error();
    return std::nullopt;
  }();
  return reason;
}

void BM_ConnectOverhead(benchmark::State& state) {
  if (auto reason = in_private_namespaces()) return state.SkipWithError(reason->c_str());
  std::optional<std::filesystem::path> home = own_cgroup();
  if (!home) return state.SkipWithError("cannot find this process's cgroup v2");
  auto with_programs = TestCgroup::create();
  auto without = TestCgroup::create();
  if (!with_programs || !without) return state.SkipWithError("cannot create the test cgroups");

  auto marker = hm::AppMarker::attach((*with_programs)->path(), std::nullopt);
  if (!marker) return state.SkipWithError(marker.error().c_str());
  std::mt19937_64 random(24);
  for (int i = 0; i < MARKED_EXECUTABLES; ++i) {
    if (!(*marker)->set_mark({random() & 0xffff, random() & 0xffffffff}, 1 + i % 100))
      return state.SkipWithError("cannot fill the map");
  }
  if (state.range(1) != 0) {
    struct stat self {};
    ::stat("/proc/self/exe", &self);
    if (!(*marker)->set_mark({self.st_dev, self.st_ino}, 77)) return state.SkipWithError("cannot mark this program");
  }

  Target target(state.range(0) == 0 ? SOCK_STREAM : SOCK_DGRAM);
  std::vector<double> with_samples, without_samples;
  bool failed = false;
  for (auto _ : state) {
    for (auto [cgroup, samples] :
         {std::pair{with_programs->get(), &with_samples}, {without->get(), &without_samples}}) {
      state.PauseTiming();
      failed |= !move_into(cgroup->path());
      state.ResumeTiming();
      for (int i = 0; i < CONNECTS_PER_ROUND; ++i) {
        double us = target.connect_us();
        failed |= us < 0;
        samples->push_back(us);
      }
    }
  }
  // The programs really ran: a socket made in their cgroup carries the mark, or none.
  failed |= !move_into(with_programs->get()->path());
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint32_t mark = 0;
  socklen_t length = sizeof mark;
  ::getsockopt(probe, SOL_SOCKET, SO_MARK, &mark, &length);
  ::close(probe);
  move_into(*home);
  if (failed) return state.SkipWithError("a connect or a cgroup move failed");
  if (mark != (state.range(1) != 0 ? 77U : 0U)) return state.SkipWithError("the socket's mark is not the expected one");
  double with_us = median(with_samples);
  double without_us = median(without_samples);
  state.counters["with_us"] = with_us;
  state.counters["without_us"] = without_us;
  state.counters["overhead_us"] = with_us - without_us;
}
BENCHMARK(BM_ConnectOverhead)
    ->ArgNames({"udp", "marked"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// From rename() of a new file over a blocked program (what a package upgrade does) to the first
// refused connect of a run of the new file, at the median (`refused_after_ms`, target 1 s); the
// runs are started one after another (`run_ms`: one run of the program that connects, for
// scale).
void BM_RenameToRefused(benchmark::State& state) {
  if (auto reason = in_private_namespaces()) return state.SkipWithError(reason->c_str());
  auto cgroup = TestCgroup::create();
  if (!cgroup) return state.SkipWithError(cgroup.error().c_str());
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("hm-rename-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path exe = folder / "app", record = folder / "nft-record";
  const std::filesystem::path bash = std::filesystem::canonical("/bin/bash");
  std::filesystem::copy_file(bash, exe, std::filesystem::copy_options::overwrite_existing);
  auto marker = hm::AppMarker::attach((*cgroup)->path(), std::nullopt);
  if (!marker) return state.SkipWithError(marker.error().c_str());
  hm::WfpEngineNft::Setup setup;
  setup.record_file = record;
  setup.marker = std::move(*marker);
  auto engine = hm::WfpEngineNft::open(std::move(setup));
  if (!engine) return state.SkipWithError(engine.error().c_str());
  hm::WfpEngineApi& api = **engine;
  hm::WfpSessionHandle s;
  api.engine_open(hm::WFP_AUTHN_WINNT, hm::worker_session(false), s);
  api.provider_add(s, hm::program_provider(false));
  api.sublayer_add(s, hm::program_sublayer(false));
  std::vector<std::uint8_t> app;
  std::uint64_t id = 0;
  const hm::WfpFilter block{hm::LAYER_ALE_AUTH_CONNECT_V4, hm::SUBLAYER_KEY, hm::PROVIDER_KEY, "app", "app", 0x3800,
                            false, hm::WFP_ACTION_BLOCK, {}};
  if (api.app_id_from_file_name(exe.string(), app) != 0) return state.SkipWithError("no app id");
  hm::WfpFilter filter = block;
  filter.conditions = {hm::WfpAppIdEquals{app}};
  if (api.filter_add(s, filter, id) != 0) return state.SkipWithError("the application filter was not added");
  Target target(SOCK_STREAM);
  if (connect_from(exe, **cgroup, target.port()) == 0) return state.SkipWithError("the blocked program connected");
  std::vector<double> after, runs;
  for (auto _ : state) {
    const std::filesystem::path update = folder / "app.new";
    std::filesystem::copy_file(bash, update, std::filesystem::copy_options::overwrite_existing);
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::rename(update, exe);
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      const auto run = std::chrono::steady_clock::now();
      refused = connect_from(exe, **cgroup, target.port()) != 0;
      runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - run).count());
    }
    if (!refused) {
      state.SkipWithError("the new file was never refused");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    after.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  engine->reset();
  std::filesystem::remove_all(folder);
  if (after.empty()) return;
  state.counters["refused_after_ms"] = median(after);
  state.counters["run_ms"] = median(runs);
}
BENCHMARK(BM_RenameToRefused)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
