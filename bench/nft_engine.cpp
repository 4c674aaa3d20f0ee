// The nftables engine against the kernel, in private network namespaces that the process makes
// for itself (nothing here filters the machine): applying country-sized filter sets, a 1 %
// change and an unchanged replace (dynamic and persistent), blocked connects while commits run,
// how soon a drop is reported and how many are accounted for at 100,000 refused connects a
// second and at the highest rate 8 processes reach, what a country-sized table adds to a
// connect, and how soon another program's change to the tables is undone. Where the program's
// calls matter, the same
// is done through the engine service (its server in this process, on a socket of its own, the
// program's client in front of it) beside the engine called in the process, each in a network
// namespace of its own, in turn. `load`, where given, is the machine's load average over the last
// minute as the benchmark ends.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "../tests/support/accept_all.hpp"
#include "../tests/support/kernel_sandbox.hpp"
#include "../tests/support/temp_dir.hpp"
#include "platform/linux/wfp_engine_client.hpp"
#include "service/nft/nft_netlink.hpp"
#include "service/nft/wfp_engine_nft.hpp"
#include "service/engine_server.hpp"
#include "wfp/filter_removal.hpp"
#include "wfp/wfp_session.hpp"

// Last: it brings the X headers, whose macros clash with names above.
#include "process_runs.hpp"

namespace hm {
namespace {

constexpr std::uint32_t BLOCKED_V4 = 0x0B16212C;  // 11.22.33.44
constexpr std::uint8_t BLOCKED_V6[16] = {0x2a, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // 2a00:1::1
constexpr std::uint16_t PORT = 8080;

// The table's size: about as many ranges as every country of the built-in table gives, or a
// tenth of them in a smoke run, which only checks that each benchmark still runs, once or twice.
struct TableSize {
  std::size_t v4 = 356'000, v6 = 346'000;
  std::int64_t connects = 100'000;  // blocked connects per family during commits
  int flush_loop_seconds = 60;      // how long a loop of flushes runs
  std::int64_t drop_rate = 100'000;  // refused connects a second whose drop events are counted
  bool smoke = false;
  std::int64_t paths = 65'536;      // program paths one apply's rules name
} g_size;

// A benchmark's iterations: `full`, or `smoke` in a smoke run (two where the second takes another
// path: the change back, a repair after the first).
int runs(int full, int smoke = 1) { return g_size.smoke ? smoke : full; }

// Moves this thread into a new private network namespace whose loopback carries the test
// addresses; its descriptor, or -1.
int enter_fresh_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return -1;
  if (std::system("ip link set lo up && ip addr add 11.22.33.44/32 dev lo && "
                  "ip -6 addr add 2a00:1::1/128 dev lo nodad") != 0)
    return -1;
  return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// Freed heap goes back to the system first, so that what an apply takes shows in the process's
// memory even when an earlier one left the heap large.
void reset_peak_rss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}


double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

// Country-like ranges: IPv4 /24s and IPv6 /40s with gaps between them, so none merge; the first
// `moved` of each family are moved a little (a change of that many ranges, as a new edition of
// the IP tables brings).
std::vector<WfpFilter> country_filters(std::size_t v4, std::size_t v6, std::size_t moved = 0,
                                       bool persistent = false) {
  std::vector<WfpFilter> out;
  out.reserve(v4 + v6);
  WfpFilter base{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER_KEY, PROVIDER_KEY, "country XX v4", "country XX v4",
                 0x1000, persistent, WFP_ACTION_BLOCK, {}};
  for (std::size_t i = 0; i < v4; ++i) {
    std::uint32_t low = 0x20000000u + static_cast<std::uint32_t>(i) * 512 + (i < moved ? 64 : 0);
    WfpFilter& f = out.emplace_back(base);
    f.conditions = {WfpRemoteRangeV4{low, low + 255}};
  }
  base.layer = LAYER_ALE_AUTH_CONNECT_V6;
  base.display_name = base.description = "country XX v6";
  for (std::size_t i = 0; i < v6; ++i) {
    WfpRemoteRangeV6 r;
    std::uint32_t n = static_cast<std::uint32_t>(i) * 2 + (i < moved ? 1 : 0);
    r.low = {0x30, 0x00, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
    r.high = r.low;
    std::fill(r.high.begin() + 5, r.high.end(), 0xFF);
    WfpFilter& f = out.emplace_back(base);
    f.conditions = {r};
  }
  return out;
}

// The fixed blocks of the two test addresses, in a group of their own.
void add_test_blocks(std::vector<WfpFilter>& filters) {
  WfpFilter v4{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER_KEY, PROVIDER_KEY, "ASN 1 v4", "ASN 1 v4", 0x2000, false,
               WFP_ACTION_BLOCK, {WfpRemoteRangeV4{BLOCKED_V4, BLOCKED_V4}}};
  filters.push_back(v4);
  WfpRemoteRangeV6 r;
  std::copy(std::begin(BLOCKED_V6), std::end(BLOCKED_V6), r.low.begin());
  r.high = r.low;
  WfpFilter v6 = v4;
  v6.layer = LAYER_ALE_AUTH_CONNECT_V6;
  v6.conditions = {r};
  filters.push_back(v6);
}

// The engine service in this process: its server on a socket of a temporary folder, and the
// program's client in front of it.
struct ServiceFront {
  // `group`: whose members may filter besides root (their client must reach the socket's folder).
  explicit ServiceFront(WfpEngineNft& engine, std::optional<gid_t> group = std::nullopt)
      : host{engine, engine.record(),
             [&engine](int fd, std::string_view path, pid_t owner, uid_t user, std::vector<std::uint8_t>& app_id) {
               return engine.app_id_of_open_file(fd, path, owner, user, app_id);
             },
             log} {
    EngineServerSetup setup;
    setup.socket = dir.path() / "engine.sock";
    setup.group = group;
    if (group) std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                            std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                                            std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    auto listening = EngineServer::listen(host, std::move(setup));
    if (!listening) return;
    server = std::move(*listening);
    if (pipe2(stop, O_CLOEXEC) != 0) return;
    thread = std::thread([this] { server->run(stop[0]); });
    client = std::make_unique<WfpEngineClient>(dir.path() / "engine.sock");
  }
  ~ServiceFront() {
    client.reset();
    if (thread.joinable()) {
      (void)!write(stop[1], "x", 1);
      thread.join();
    }
    server.reset();
    for (int fd : stop)
      if (fd >= 0) close(fd);
  }
  hm::test::TempDir dir;
  ServiceLog log{{}, std::chrono::minutes(1)};
  EngineHost host;
  std::unique_ptr<EngineServer> server;
  int stop[2] = {-1, -1};
  std::thread thread;
  std::unique_ptr<WfpEngineClient> client;
};

// One engine in a network namespace of its own, called in the process or through the service.
struct Bench {
  hm::test::TempDir dir;  // the record
  std::filesystem::path record_file() const { return dir.path() / "nft-record"; }
  std::unique_ptr<WfpEngineNft> engine;
  std::unique_ptr<ServiceFront> service;  // gone before the engine behind it
  WfpSessionHandle session;
  int netns = -1;

  WfpEngineApi& api() { return service ? static_cast<WfpEngineApi&>(*service->client) : *engine; }
  // Moves this thread into the engine's network namespace, for connects there.
  void enter() const { setns(netns, CLONE_NEWNET); }
  ~Bench() {
    service.reset();
    engine.reset();
    if (netns >= 0) close(netns);
  }
};

// `guarded`: the persistent table is the engine's alone (else other programs can change it, and
// the engine puts back what they change). `member_group`: the service lets its members filter too.
std::unique_ptr<Bench> open_bench(benchmark::State& state, bool through_service = false, bool persistent = false,
                                  std::unique_ptr<FlowOwners> owners = nullptr, bool guarded = true,
                                  std::optional<gid_t> member_group = std::nullopt) {
  auto b = std::make_unique<Bench>();
  b->netns = enter_fresh_namespace();
  if (b->netns < 0) {
    state.SkipWithError("no private network namespace here");
    return nullptr;
  }
  WfpEngineNft::Setup setup;
  setup.record_file = b->record_file();
  setup.owners = std::move(owners);
  setup.guard_persistent_table = guarded;
  auto engine = WfpEngineNft::open(std::move(setup));
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return nullptr;
  }
  b->engine = std::move(*engine);
  if (through_service) {
    b->service = std::make_unique<ServiceFront>(*b->engine, member_group);
    if (!b->service->client) {
      state.SkipWithError("the engine service did not start");
      return nullptr;
    }
  }
  WfpEngineApi& api = b->api();
  if (api.engine_open(WFP_AUTHN_WINNT, worker_session(persistent), b->session) != 0) {
    state.SkipWithError("no engine session");
    return nullptr;
  }
  api.provider_add(b->session, program_provider(persistent));
  api.sublayer_add(b->session, program_sublayer(persistent));
  return b;
}

// What an apply does: one transaction that deletes every filter of the program and adds the set.
// Any refused step ends it unapplied, so that no failure is timed as an apply.
bool replace(Bench& b, const std::vector<WfpFilter>& filters) {
  WfpEngineApi& api = b.api();
  if (api.transaction_begin(b.session)) return false;
  const auto abandon = [&] {
    api.transaction_abort(b.session);
    return false;
  };
  auto ids = list_own_filter_ids(api, b.session);
  if (!ids) return abandon();
  for (std::uint64_t id : *ids)
    if (api.filter_delete_by_id(b.session, id) != 0) return abandon();
  std::uint64_t id = 0;
  for (const WfpFilter& f : filters)
    if (api.filter_add(b.session, f, id) != 0) return abandon();
  return api.transaction_commit(b.session) == 0;
}

// How nft writes an IPv4 range: a prefix when it is one, else its two ends.
std::string nft_text(const WfpRemoteRangeV4& range) {
  const auto address = [](std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
  };
  const std::uint64_t size = std::uint64_t{range.high} - range.low + 1;
  if ((size & (size - 1)) == 0 && range.low % size == 0)
    return address(range.low) + "/" + std::to_string(32 - std::countr_zero(size));
  return address(range.low) + "-" + address(range.high);
}

// Why the kernel's tables in the calling thread's network namespace do not hold exactly the
// ranges of `filters` (as many elements in the filter sets' groups, the first IPv4 range among
// them), or nothing when they do. Read with nft, apart from the engine that wrote them.
std::optional<std::string> kernel_table_mismatch(const std::vector<WfpFilter>& filters) {
  FILE* nft = popen("nft list ruleset 2>&1", "r");
  if (nft == nullptr) return "nft could not be run";
  std::string listing;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, nft)) > 0;) listing.append(chunk, n);
  if (pclose(nft) != 0) return "nft list ruleset failed: " + listing.substr(0, 200);
  // Each set's elements: "elements = { a, b,\n c }"; the stamp's set holds no range.
  std::size_t elements = 0;
  bool in_stamp = false;
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t set = listing.find("set ", at), open = listing.find("elements = {", at);
    if (open == std::string::npos) break;
    if (set < open) {
      in_stamp = listing.compare(set + 4, NFT_STAMP_SET.size(), NFT_STAMP_SET) == 0;
      at = set + 4;
      continue;
    }
    const std::size_t close = listing.find('}', open);
    if (close == std::string::npos) break;
    if (!in_stamp) elements += 1 + static_cast<std::size_t>(std::count(listing.begin() + static_cast<std::ptrdiff_t>(open),
                                                                       listing.begin() + static_cast<std::ptrdiff_t>(close), ','));
    at = close;
  }
  if (elements != filters.size())
    return "the kernel holds " + std::to_string(elements) + " ranges, not " + std::to_string(filters.size());
  for (const WfpFilter& f : filters) {
    const auto* range = std::get_if<WfpRemoteRangeV4>(&f.conditions.front());
    if (range == nullptr) continue;
    const std::string first = nft_text(*range);
    if (listing.find(" " + first + ",") == std::string::npos && listing.find(" " + first + " ") == std::string::npos)
      return "the kernel lacks the range " + first;
    break;
  }
  return std::nullopt;
}

// Ends the benchmark with an error when the kernel's table is not what `filters` asked for.
bool kernel_holds(benchmark::State& state, const std::vector<WfpFilter>& filters, const char* which) {
  const auto mismatch = kernel_table_mismatch(filters);
  if (mismatch) state.SkipWithError((std::string(which) + ": " + *mismatch).c_str());
  return !mismatch;
}

double milliseconds_of(const std::function<bool()>& run, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = run() && ok;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The first apply of a set of `v4` + `v6` ranges into an empty kernel (args: v4, v6), called in
// the process (`in_process_ms`; `extra_mb`, `peak_extra_mb`: the most memory it took in an
// iteration) and through
// the service (`service_ms`, the time reported), in turn; `ratio` of their medians.
void BM_FirstApply(benchmark::State& state) {
  const auto filters = country_filters(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  double extra = 0, peak = 0;
  std::vector<double> in_process, service;
  for (auto _ : state) {
    bool here = true, there = true;
    reset_peak_rss();
    const double before = rss_mb();
    {
      auto b = open_bench(state);
      if (!b) return;
      in_process.push_back(milliseconds_of([&] { return replace(*b, filters); }, here));
      extra = std::max(extra, rss_mb() - before);
      peak = std::max(peak, peak_rss_mb() - before);
      if (!here) return state.SkipWithError("commit failed");
      if (!kernel_holds(state, filters, "in the process")) return;
    }
    auto b = open_bench(state, true);
    if (!b) return;
    service.push_back(milliseconds_of([&] { return replace(*b, filters); }, there));
    if (!there) return state.SkipWithError("commit through the service failed");
    if (!kernel_holds(state, filters, "through the service")) return;
    state.SetIterationTime(service.back() / 1000);
  }
  state.counters["ranges"] = static_cast<double>(filters.size());
  state.counters["extra_mb"] = extra;
  state.counters["peak_extra_mb"] = peak;
  state.counters["in_process_ms"] = median(in_process);
  state.counters["service_ms"] = median(service);
  state.counters["ratio"] = median(service) / median(in_process);
  state.counters["load"] = bench::load_average();
}

// An apply that changes 1 % of about 700k ranges, and one that changes none (args: percent,
// persistent), first in the process, then through the service, as many times each. Persistent
// filters are kept in the engine's record on the disk as well. `round_trips`: the requests of
// one apply that waited for the service; `messages_sent`: what each replace in the process sent
// to the kernel; `record_mb`: that engine's record afterwards. Through the service, per apply:
// `service_cpu_ms`, what this process's threads spent on a processor, and `service_cpu_wait_ms`,
// how long they were ready to run but waited for one (the machine's `load`); the rest of
// `service_ms` they slept (on the kernel, the disk, each other).
//
// One engine at a time: the kernel describes every changed element to anyone listening for
// table changes, in any network namespace, and the other engine's listener would make this
// one's commits pay for descriptions a machine with one engine never builds.
void BM_ReplaceChanging(benchmark::State& state) {
  const bool persistent = state.range(1) != 0;
  const std::size_t v4 = g_size.v4, v6 = g_size.v6;
  const std::size_t moved = v4 * static_cast<std::size_t>(state.range(0)) / 100;
  const auto original = country_filters(v4, v6, 0, persistent);
  const auto changed = country_filters(v4, v6, moved, persistent);
  // The changed set, then the original again, and so on: each replace changes as much.
  auto nth = [&](std::int64_t i) -> const std::vector<WfpFilter>& { return moved == 0 || i % 2 ? original : changed; };
  std::vector<double> in_process, service;
  double messages_sent = 0, record_mb = 0;
  {
    auto local = open_bench(state, false, persistent);
    if (!local) return;
    if (!replace(*local, original)) return state.SkipWithError("first commit failed");
    const std::uint64_t messages_before = local->engine->messages_sent();
    for (std::int64_t i = 0; i < state.max_iterations; ++i) {
      bool ok = true;
      in_process.push_back(milliseconds_of([&] { return replace(*local, nth(i)); }, ok));
      if (!ok) return state.SkipWithError("commit failed");
    }
    messages_sent = static_cast<double>(local->engine->messages_sent() - messages_before) /
                    static_cast<double>(state.max_iterations);
    if (moved == 0 && messages_sent != 0) return state.SkipWithError("a replace by the same filters sent the kernel something");
    if (!kernel_holds(state, nth(state.max_iterations - 1), "in the process")) return;
    std::error_code ec;
    const auto record_bytes = std::filesystem::file_size(local->record_file(), ec);
    record_mb = ec ? 0.0 : static_cast<double>(record_bytes) / (1 << 20);
  }
  auto remote = open_bench(state, true, persistent);
  if (!remote) return;
  if (!replace(*remote, original)) return state.SkipWithError("first commit through the service failed");
  std::uint64_t trips = 0;
  std::int64_t i = 0;
  std::vector<double> on_cpu, waiting;
  for (auto _ : state) {
    bool ok = true;
    const std::uint64_t trips_before = remote->service->client->round_trips();
    const bench::SchedulerTimes before = bench::scheduler_times();
    service.push_back(milliseconds_of([&] { return replace(*remote, nth(i++)); }, ok));
    const bench::SchedulerTimes after = bench::scheduler_times();
    on_cpu.push_back(after.on_cpu_ms - before.on_cpu_ms);
    waiting.push_back(after.waiting_ms - before.waiting_ms);
    trips = remote->service->client->round_trips() - trips_before;
    if (!ok) return state.SkipWithError("commit through the service failed");
    state.SetIterationTime(service.back() / 1000);
  }
  if (!kernel_holds(state, nth(i - 1), "through the service")) return;
  state.counters["in_process_ms"] = median(in_process);
  state.counters["service_ms"] = median(service);
  state.counters["service_cpu_ms"] = median(on_cpu);
  state.counters["service_cpu_wait_ms"] = median(waiting);
  state.counters["load"] = bench::load_average();
  state.counters["ratio"] = median(service) / median(in_process);
  state.counters["round_trips"] = static_cast<double>(trips);
  state.counters["messages_sent"] = messages_sent;
  state.counters["record_mb"] = record_mb;
}

// 0 when a TCP connection to the address is made.
int connect_once(bool v6) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int result;
  if (v6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(PORT);
    std::copy(std::begin(BLOCKED_V6), std::end(BLOCKED_V6), to.sin6_addr.s6_addr);
    result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PORT);
    to.sin_addr.s_addr = htonl(BLOCKED_V4);
    result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
  return result == 0 ? 0 : errno;
}

// Servers on both test addresses that accept and drop every connection, so a wrong connect is
// counted and never waits.
struct Servers {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<int> fds;
  Servers() {
    for (bool v6 : {false, true}) {
      int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (v6) {
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_port = htons(PORT);
        std::copy(std::begin(BLOCKED_V6), std::end(BLOCKED_V6), at.sin6_addr.s6_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
      } else {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(PORT);
        at.sin_addr.s_addr = htonl(BLOCKED_V4);
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
      }
      listen(fd, 4096);
      fds.push_back(fd);
      threads.emplace_back([this, fd] {
        while (!stop) {
          int c = accept(fd, nullptr, nullptr);
          if (c >= 0) close(c);
        }
      });
    }
  }
  ~Servers() {
    stop = true;
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads) t.join();
    for (int fd : fds) close(fd);
  }
};

// A member of the service's group (nobody, in group nogroup), in a process of its own forked
// while this one has no other thread: it opens a session at the service's socket, then commits,
// each time it is told, one filter of its own (the block of the test address) or none, from its
// begin to its commit, and tells how that went.
class MemberClient {
 public:
  static constexpr uid_t MEMBER = 65534;
  struct Commit {
    std::uint32_t status = 0;
    double wait_ms = 0;   // its begin: waiting for the transaction another session holds
    double total_ms = 0;  // from its begin to its commit
  };

  explicit MemberClient(gid_t group) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0) return;
    if (::pipe2(from, O_CLOEXEC) != 0) {
      ::close(to[0]);
      ::close(to[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::_exit(serve(group, to[0], from[1]));
    }
    ::close(to[0]);
    ::close(from[1]);
    if (pid_ < 0) {
      ::close(to[1]);
      ::close(from[0]);
      return;
    }
    tell_ = to[1];
    hear_ = from[0];
  }
  ~MemberClient() {
    if (tell_ >= 0) ::close(tell_);  // the member ends at the end of its orders
    if (hear_ >= 0) ::close(hear_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  MemberClient(const MemberClient&) = delete;
  MemberClient& operator=(const MemberClient&) = delete;

  // Opens its session at `socket`: its status (0: open).
  std::uint32_t open(const std::filesystem::path& socket) {
    const std::string path = socket.string();
    const auto size = static_cast<std::uint32_t>(path.size());
    if (tell_ < 0 || !write_all(&size, sizeof size) || !write_all(path.data(), path.size())) return UINT32_MAX;
    Commit opened;
    return read_all(hear_, &opened, sizeof opened) ? opened.status : UINT32_MAX;
  }
  // Tells it to commit; returns at once.
  bool commit(bool block) {
    const char order = block ? 'b' : 'n';
    return write_all(&order, 1);
  }
  std::optional<Commit> committed() {
    Commit out;
    if (!read_all(hear_, &out, sizeof out)) return std::nullopt;
    return out;
  }

 private:
  static bool read_all(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t got = ::read(fd, at, size);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return false;
      }
      at += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool write_to(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size) == static_cast<ssize_t>(size);
  }
  bool write_all(const void* data, std::size_t size) { return tell_ >= 0 && write_to(tell_, data, size); }

  // The member's side: its exit status (0 once its orders end).
  static int serve(gid_t group, int orders, int answers) {
    std::uint32_t size = 0;
    if (!read_all(orders, &size, sizeof size) || size > 4096) return 1;
    std::string path(size, '\0');
    if (!read_all(orders, path.data(), size)) return 1;
    Commit opened{UINT32_MAX - 1};
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(MEMBER) != 0) {
      write_to(answers, &opened, sizeof opened);
      return 1;
    }
    WfpEngineClient client{std::filesystem::path(path)};
    WfpSessionHandle session;
    // It waits for the large transaction as long as that takes, in one wait, so that its time
    // is measured whole (the benchmark counts the waits past the program's 1 s at a time).
    WfpSession waits = worker_session(false);
    waits.txn_wait_timeout_ms = 600'000;
    opened.status = client.engine_open(WFP_AUTHN_WINNT, waits, session);
    if (!write_to(answers, &opened, sizeof opened) || opened.status != 0) return 1;
    std::vector<std::uint64_t> ids;
    char order = 0;
    while (read_all(orders, &order, 1)) {
      using Clock = std::chrono::steady_clock;
      const auto begun = Clock::now();
      Commit done;
      done.status = client.transaction_begin(session);
      done.wait_ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
      for (std::uint64_t id : ids)
        if (done.status == 0) done.status = client.filter_delete_by_id(session, id);
      ids.clear();
      if (order == 'b' && done.status == 0) {
        WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER_KEY, PROVIDER_KEY, "one", "one", 0x1000, false,
                    WFP_ACTION_BLOCK, {WfpRemoteRangeV4{BLOCKED_V4, BLOCKED_V4}}};
        std::uint64_t id = 0;
        done.status = client.filter_add(session, f, id);
        ids.push_back(id);
      }
      if (done.status == 0) done.status = client.transaction_commit(session);
      else client.transaction_abort(session);
      done.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
      if (!write_to(answers, &done, sizeof done)) return 1;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int tell_ = -1;
  int hear_ = -1;
};

// Whether this process runs no thread but the calling one, waiting a while for those that end.
bool alone_in_process() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/self/task", ec);
    if (!ec && std::distance(begin(tasks), end(tasks)) == 1) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// An apply whose rules name many program paths, through the service, as root: `paths` links to
// `files` files (a member who names made-up paths shows one file for all). Each iteration
// replaces the last one's paths with the other set of links, so every path is followed anew and
// every old one let go. Timed: the transaction, from its begin to its commit, with every path's
// filter; `app_ids_ms` is asking the paths' app ids through the client before it, `commit_ms`
// the commit request alone, and `lock_ms` how long the service held the engine's lock for it.
// As the commit request goes out, a member (another user, in a process of its own) commits one
// filter of its own, alternately the block of the test address and none: `other_commit_ms`, from
// its begin to its commit, of which `other_wait_ms` is its begin waiting for the large
// transaction to end (a begin sent before the commit request would only wait longer), and
// `other_own_ms` the rest. Medians; `lock_max_ms` and `other_commit_max_ms`, the largest;
// `other_past_limit`: the member's begins that waited longer than the program waits at a time
// (it would have said it waits for the engine service, and waited on). Every step is checked: a refused one ends the
// benchmark with an error, and the member's filter must refuse its address (and none be left
// once it is gone).
void BM_ManyPathCommit(benchmark::State& state) {
  const auto paths = static_cast<std::size_t>(state.range(0));
  const auto file_count = static_cast<std::size_t>(state.range(1));
  const group* members = ::getgrnam("nogroup");
  if (!members) return state.SkipWithError("no group nogroup for the member");
  if (!alone_in_process()) return state.SkipWithError("another thread runs: the member cannot be forked");
  MemberClient member(members->gr_gid);
  auto b = open_bench(state, true, false, nullptr, true, members->gr_gid);
  if (!b) return;
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < file_count; ++i) {
    files.push_back(b->dir.path() / fmt::format("prog-{}", i));
    std::ofstream(files.back()) << "x";
  }
  std::error_code ec;
  for (int set : {0, 1}) {
    std::filesystem::create_directory(b->dir.path() / fmt::format("set-{}", set));
    for (std::size_t i = 0; i < paths && !ec; ++i)
      std::filesystem::create_symlink(files[i % file_count], b->dir.path() / fmt::format("set-{}/prog-{}", set, i), ec);
  }
  if (ec) return state.SkipWithError(("cannot make the links: " + ec.message()).c_str());
  if (const std::uint32_t status = member.open(b->service->dir.path() / "engine.sock"))
    return state.SkipWithError(fmt::format("the member has no session: 0x{:08X}", status).c_str());
  Servers servers;
  WfpEngineApi& api = b->api();
  std::vector<double> app_ids, commits, locks, others, other_waits, other_own;
  std::vector<std::uint64_t> path_ids;
  std::int64_t round = 0, past_limit = 0;
  for (auto _ : state) {
    // App ids of this round's paths, each shown with one of the files.
    std::vector<std::vector<std::uint8_t>> ids(paths);
    const auto asked = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < paths; ++i) {
      const auto link = b->dir.path() / fmt::format("set-{}/prog-{}", round % 2, i);
      if (const std::uint32_t status = api.app_id_from_file_name(link.string(), ids[i]))
        return state.SkipWithError(fmt::format("app id refused: 0x{:08X}", status).c_str());
    }
    app_ids.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    ++round;
    const auto begun = std::chrono::steady_clock::now();
    if (api.transaction_begin(b->session) != 0) return state.SkipWithError("no transaction");
    // Its own filters of the last round go (the member's stay). They are listed first, as an
    // apply does, so the client knows them.
    if (!list_own_filter_ids(api, b->session)) return state.SkipWithError("no enumeration");
    for (std::uint64_t id : path_ids)
      if (api.filter_delete_by_id(b->session, id) != 0) return state.SkipWithError("a deletion was refused");
    path_ids.clear();
    for (const auto& app : ids) {
      WfpFilter f{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER_KEY, PROVIDER_KEY, "app", "app", 0x3800, false,
                  WFP_ACTION_BLOCK, {WfpAppIdEquals{app}}};
      std::uint64_t id = 0;
      if (const std::uint32_t status = api.filter_add(b->session, f, id))
        return state.SkipWithError(fmt::format("an add was refused: 0x{:08X}", status).c_str());
      path_ids.push_back(id);
    }
    const bool block = round % 2 == 1;
    (void)b->engine->take_longest_commit_lock_ms();
    const auto committing = std::chrono::steady_clock::now();
    if (!member.commit(block)) return state.SkipWithError("the member is gone");
    const std::uint32_t status = api.transaction_commit(b->session);
    const auto committed = std::chrono::steady_clock::now();
    const std::optional<MemberClient::Commit> other = member.committed();
    if (status != 0) return state.SkipWithError(fmt::format("the commit was refused: 0x{:08X}", status).c_str());
    commits.push_back(std::chrono::duration<double, std::milli>(committed - committing).count());
    locks.push_back(b->engine->take_longest_commit_lock_ms());
    state.SetIterationTime(std::chrono::duration<double>(committed - begun).count());
    if (!other) return state.SkipWithError("the member ended");
    if (other->status != 0)
      return state.SkipWithError(fmt::format("the member's commit failed: 0x{:08X}", other->status).c_str());
    others.push_back(other->total_ms);
    other_waits.push_back(other->wait_ms);
    other_own.push_back(other->total_ms - other->wait_ms);
    if (other->wait_ms > WORKER_TXN_WAIT_MS) ++past_limit;
    if ((connect_once(false) == ECONNREFUSED) != block)
      return state.SkipWithError("the member's filter is not what the kernel does");
  }
  const auto holding = b->engine->holding_of(0);
  if (holding.paths != paths) return state.SkipWithError(fmt::format("{} paths followed", holding.paths).c_str());
  state.counters["app_ids_ms"] = median(app_ids);
  state.counters["commit_ms"] = median(commits);
  state.counters["lock_ms"] = median(locks);
  state.counters["lock_max_ms"] = *std::ranges::max_element(locks);
  state.counters["other_commit_ms"] = median(others);
  state.counters["other_commit_max_ms"] = *std::ranges::max_element(others);
  state.counters["other_wait_ms"] = median(other_waits);
  state.counters["other_own_ms"] = median(other_own);
  state.counters["other_past_limit"] = static_cast<double>(past_limit);
  state.counters["marks"] = static_cast<double>(holding.marks);
  state.counters["load"] = bench::load_average();
}

// Blocked connects per family (first arg) while 1 % changes of a 700k-range set are committed
// over and over, in the process or through the service (second arg): every connect must be
// refused (`wrong_connects`, 0; `other_failures`: connects that failed otherwise, 0 too), while
// `commits` applies went through (at least one).
void BM_BlockedConnectsDuringCommits(benchmark::State& state) {
  auto b = open_bench(state, state.range(1) != 0);
  if (!b) return;
  Servers servers;
  auto original = country_filters(g_size.v4, g_size.v6);
  auto changed = country_filters(g_size.v4, g_size.v6, g_size.v4 / 100);
  add_test_blocks(original);
  add_test_blocks(changed);
  if (!replace(*b, original)) return state.SkipWithError("first commit failed");
  const std::int64_t per_family = state.range(0);
  std::int64_t wrong = 0, other = 0, commits = 0, failed = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> made{0}, otherwise{0};
    std::thread connects([&] {
      for (std::int64_t i = 0; i < per_family; ++i)
        for (bool v6 : {false, true}) {
          const int result = connect_once(v6);
          if (result == 0) ++made;
          else if (result != ECONNREFUSED) ++otherwise;
        }
      done = true;
    });
    bool flip = false;
    while (!done) {
      flip = !flip;
      ++(replace(*b, flip ? changed : original) ? commits : failed);
    }
    connects.join();
    wrong += made;
    other += otherwise;
  }
  state.counters["wrong_connects"] = static_cast<double>(wrong);
  state.counters["other_failures"] = static_cast<double>(other);
  state.counters["commits"] = static_cast<double>(commits);
  // Connects refused while no commit went through would prove nothing.
  if (failed != 0) state.SkipWithError("a commit failed");
  else if (commits == 0) state.SkipWithError("no commit went through while the connects ran");
  else if (wrong != 0) state.SkipWithError(fmt::format("{} blocked connects were made", wrong).c_str());
  else if (other != 0) state.SkipWithError(fmt::format("{} connects failed other than refused", other).c_str());
}

struct DropClock {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t seen = 0;
  std::chrono::steady_clock::time_point at;
  static void callback(void* context, const WfpNetEvent*) {
    auto* self = static_cast<DropClock*>(context);
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(self->mutex);
    ++self->seen;
    self->at = now;
    self->cv.notify_all();
  }
};

// The drop events of a bench's session, with when each came.
struct Subscribed {
  DropClock clock;
  WfpSubscriptionHandle handle;
  Bench& bench;
  explicit Subscribed(Bench& b) : bench(b) {
    b.api().set_collect_net_events(b.session, 1);
    b.api().net_event_subscribe(b.session, DropClock::callback, &clock, handle);
  }
  ~Subscribed() { bench.api().net_event_unsubscribe(bench.session, handle); }
  // From a refused connect() in the bench's namespace to the callback, in µs; -1: no event.
  double connect_to_drop_us() {
    bench.enter();
    std::uint64_t before;
    {
      std::lock_guard lock(clock.mutex);
      before = clock.seen;
    }
    auto start = std::chrono::steady_clock::now();
    connect_once(false);
    std::unique_lock lock(clock.mutex);
    if (!clock.cv.wait_for(lock, std::chrono::seconds(5), [&] { return clock.seen > before; })) return -1;
    return std::chrono::duration<double, std::micro>(clock.at - start).count();
  }
};

// From a refused connect() to the drop event's callback: through the service (`p50_us`, the
// median, and the time reported) and in the process (`in_process_p50_us`), in turn.
void BM_DropEventLatency(benchmark::State& state) {
  auto local = open_bench(state);
  auto remote = open_bench(state, true);
  if (!local || !remote) return;
  std::vector<WfpFilter> filters;
  add_test_blocks(filters);
  if (!replace(*local, filters) || !replace(*remote, filters)) return state.SkipWithError("commit failed");
  Subscribed local_drops(*local), remote_drops(*remote);
  std::vector<double> in_process, service;
  for (auto _ : state) {
    const double here = local_drops.connect_to_drop_us();
    const double there = remote_drops.connect_to_drop_us();
    if (here < 0 || there < 0) {
      state.SkipWithError("no drop event");
      break;
    }
    in_process.push_back(here);
    service.push_back(there);
    state.SetIterationTime(there / 1e6);
  }
  state.counters["p50_us"] = median(service);
  state.counters["in_process_p50_us"] = median(in_process);
}

// Refused connects from `processes` processes for 2 s each run, at `per_s` connects a second
// (0: as fast as they go), to the engine in the process or through the service (`service`):
// every refused connect must be accounted for, as a drop event or in a report of drops lost,
// without any connect after the burst to show what its end lost (`accounted_pct`, which must be
// 100, over every run); the share delivered as drop events (`delivered_pct`), how many were
// reported lost (`lost`), the share of those delivered that name their process (`named_pct`)
// and the rate reached (`refused_per_s`). At a rate asked for, the shares are those of that
// rate: a run that falls more than 2 % short of it (a busy machine) fails, saying so.
void BM_DropEventsAtRate(benchmark::State& state) {
  // The senders run in a cgroup of their own, where the flows they open are recorded.
  auto cgroup = test::TestCgroup::create();
  if (!cgroup) return state.SkipWithError(cgroup.error().c_str());
  auto owners = FlowOwners::attach((*cgroup)->path());
  if (!owners) return state.SkipWithError(owners.error().c_str());
  auto b = open_bench(state, state.range(2) != 0, false, std::move(*owners));
  if (!b) return;
  std::vector<WfpFilter> filters;
  add_test_blocks(filters);
  if (!replace(*b, filters)) return state.SkipWithError("commit failed");
  struct Count {
    std::atomic<std::uint64_t> delivered{0}, lost{0}, named{0};
    static void callback(void* context, const WfpNetEvent* event) {
      auto* self = static_cast<Count*>(context);
      if (event->type == WFP_NET_EVENT_TYPE_DROPS_LOST) {
        self->lost += event->drops_lost;
        return;
      }
      ++self->delivered;
      if (event->header.process_id != 0 && !event->header.app_id.empty()) ++self->named;
    }
  } count;
  WfpSubscriptionHandle sub;
  b->api().set_collect_net_events(b->session, 1);
  b->api().net_event_subscribe(b->session, Count::callback, &count, sub);
  const int processes = static_cast<int>(state.range(1));
  const double per_process = static_cast<double>(state.range(0)) / processes;
  constexpr auto STRETCH = std::chrono::seconds(2);
  std::uint64_t refused = 0;
  bool failed = false;
  for (auto _ : state) {
    // Each process writes how many of its connects were refused. A child started from this
    // thread is in its network namespace, the engine's.
    int counts[2];
    if (pipe(counts) != 0) return state.SkipWithError("no pipe");
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      const pid_t child = fork();
      if (child == 0) {
        if (!(*cgroup)->add("0")) _exit(1);
        std::uint64_t mine = 0;
        for (std::uint64_t i = 0;; ++i) {
          const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(per_process > 0 ? static_cast<double>(i) / per_process : 0));
          const auto now = std::chrono::steady_clock::now();
          if (due >= start + STRETCH || now >= start + STRETCH) break;
          if (due > now) std::this_thread::sleep_until(due);
          if (connect_once(false) == ECONNREFUSED) ++mine;
        }
        _exit(write(counts[1], &mine, sizeof mine) == sizeof mine ? 0 : 1);
      }
      if (child > 0) children.push_back(child);
    }
    close(counts[1]);
    for (std::uint64_t mine = 0; read(counts[0], &mine, sizeof mine) == sizeof mine;) refused += mine;
    close(counts[0]);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    failed |= static_cast<int>(children.size()) != processes;
    // Every drop of the run is accounted once the reports have come (10 s without progress:
    // some never will).
    std::uint64_t seen = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (count.delivered + count.lost < refused &&
           std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (count.delivered + count.lost != seen) last_progress = std::chrono::steady_clock::now();
      seen = count.delivered + count.lost;
    }
  }
  b->api().net_event_unsubscribe(b->session, sub);
  const double total = static_cast<double>(refused);
  const double accounted = static_cast<double>(count.delivered + count.lost);
  state.counters["refused_per_s"] = total / static_cast<double>(state.iterations()) / 2.0;
  state.counters["delivered_pct"] = total == 0 ? 0 : 100.0 * static_cast<double>(count.delivered) / total;
  state.counters["accounted_pct"] = total == 0 ? 0 : 100.0 * accounted / total;
  state.counters["lost"] = static_cast<double>(count.lost);
  state.counters["named_pct"] =
      count.delivered == 0 ? 0 : 100.0 * static_cast<double>(count.named) / static_cast<double>(count.delivered);
  state.counters["load"] = bench::load_average();
  const double asked = static_cast<double>(state.range(0));
  if (failed) state.SkipWithError("a sending process did not start");
  else if (accounted != total)
    state.SkipWithError(
        fmt::format("{} refused connects, {} accounted for", refused, count.delivered + count.lost).c_str());
  else if (asked > 0 && state.counters["refused_per_s"] < 0.98 * asked)
    state.SkipWithError(fmt::format("the senders reached {:.0f} refused connects a second of the {:.0f} asked for",
                                    static_cast<double>(state.counters["refused_per_s"]), asked)
                            .c_str());
}

// A TCP listener on 127.0.0.1 in the network namespace of the calling thread.
class LoopbackTarget {
 public:
  LoopbackTarget() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    listen(listener_, 64);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~LoopbackTarget() { close(listener_); }
  LoopbackTarget(const LoopbackTarget&) = delete;
  LoopbackTarget& operator=(const LoopbackTarget&) = delete;

  // The time of connect() alone, or -1 when it failed; the connection is closed at once.
  double connect_us() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto start = std::chrono::steady_clock::now();
    int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    auto end = std::chrono::steady_clock::now();
    if (connected == 0) {
      close(accept(listener_, nullptr, nullptr));
      linger reset{1, 0};  // no TIME_WAIT left to use up the local ports
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(fd);
    return connected == 0 ? std::chrono::duration<double, std::micro>(end - start).count() : -1;
  }

 private:
  int listener_ = -1;
  sockaddr_in address_{};
};

// A table written with nft as a hand-made firewall would hold the ranges of `filters`: one
// interval set per address family, looked up after the same `ct state established,related
// accept` as the engine's chain; false when nft refused it.
bool load_one_set_per_family(const std::vector<WfpFilter>& filters, const std::filesystem::path& file) {
  std::string v4, v6;
  char low[INET6_ADDRSTRLEN], high[INET6_ADDRSTRLEN];
  for (const WfpFilter& f : filters) {
    if (const auto* r = std::get_if<WfpRemoteRangeV4>(&f.conditions.front())) {
      const std::uint32_t l = htonl(r->low), h = htonl(r->high);
      inet_ntop(AF_INET, &l, low, sizeof low);
      inet_ntop(AF_INET, &h, high, sizeof high);
      (v4 += v4.empty() ? "" : ",\n") += std::string(low) + "-" + high;
    } else if (const auto* r6 = std::get_if<WfpRemoteRangeV6>(&f.conditions.front())) {
      inet_ntop(AF_INET6, r6->low.data(), low, sizeof low);
      inet_ntop(AF_INET6, r6->high.data(), high, sizeof high);
      (v6 += v6.empty() ? "" : ",\n") += std::string(low) + "-" + high;
    }
  }
  std::ofstream(file) << "table inet one_set_per_family {\n"
                      << "  set v4 { type ipv4_addr; flags interval; elements = {\n" << v4 << " } }\n"
                      << "  set v6 { type ipv6_addr; flags interval; elements = {\n" << v6 << " } }\n"
                      << "  chain out {\n    type filter hook output priority 0;\n"
                      << "    ct state established,related accept\n"
                      << "    ip daddr @v4 reject\n    ip6 daddr @v6 reject\n  }\n}\n";
  return std::system(("nft -f " + file.string()).c_str()) == 0;
}

constexpr int CONNECTS_PER_ROUND = 200;
constexpr int DROPS_PER_ROUND = 20;

// The whole address table (about 700,000 ranges, as every country blocked) installed through
// the engine: connect() to an allowed local address here against the same connect in a second
// private namespace without any table (so without connection tracking either), taken in turn in
// rounds (`with_us`, `without_us`, their medians, and `overhead_us`), and in a third with the same
// ranges in a table written with nft, one interval set per family behind the same connection
// tracking rule (`one_set_per_family_us`, and `vs_one_set_per_family_us`: ours less it); and,
// with the engine's table, from a refused connect() to its drop event (`drop_p50_us`, the median).
void BM_FullTableConnectAndDrop(benchmark::State& state) {
  auto b = open_bench(state);
  if (!b) return;
  auto filters = country_filters(g_size.v4, g_size.v6);
  add_test_blocks(filters);
  if (!replace(*b, filters)) return state.SkipWithError("commit failed");
  DropClock clock;
  WfpSubscriptionHandle sub;
  b->engine->set_collect_net_events(b->session, 1);
  b->engine->net_event_subscribe(b->session, DropClock::callback, &clock, sub);

  const int with_table = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  LoopbackTarget with_target;
  const bool other = unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
  const int without_table = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  std::optional<LoopbackTarget> without_target;
  if (other) without_target.emplace();
  hm::test::TempDir nft_dir;
  const bool third = unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0 &&
                     load_one_set_per_family(filters, nft_dir.path() / "one-set-per-family.nft");
  const int plain_table = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  std::optional<LoopbackTarget> plain_target;
  if (third) plain_target.emplace();
  setns(with_table, CLONE_NEWNET);
  std::vector<double> with_samples, without_samples, plain_samples, drops;
  bool failed = !other || !third;
  for (auto _ : state) {
    if (failed) break;
    for (int i = 0; i < CONNECTS_PER_ROUND; ++i) {
      double us = with_target.connect_us();
      failed |= us < 0;
      with_samples.push_back(us);
    }
    for (int i = 0; i < DROPS_PER_ROUND; ++i) {
      std::uint64_t before;
      {
        std::lock_guard lock(clock.mutex);
        before = clock.seen;
      }
      auto start = std::chrono::steady_clock::now();
      failed |= connect_once(false) == 0;
      std::unique_lock lock(clock.mutex);
      if (!clock.cv.wait_for(lock, std::chrono::seconds(5), [&] { return clock.seen > before; })) {
        failed = true;
        break;
      }
      drops.push_back(std::chrono::duration<double, std::micro>(clock.at - start).count());
    }
    setns(without_table, CLONE_NEWNET);
    for (int i = 0; i < CONNECTS_PER_ROUND; ++i) {
      double us = without_target->connect_us();
      failed |= us < 0;
      without_samples.push_back(us);
    }
    setns(plain_table, CLONE_NEWNET);
    for (int i = 0; i < CONNECTS_PER_ROUND; ++i) {
      double us = plain_target->connect_us();
      failed |= us < 0;
      plain_samples.push_back(us);
    }
    setns(with_table, CLONE_NEWNET);
  }
  without_target.reset();
  plain_target.reset();
  close(plain_table);
  close(without_table);
  close(with_table);
  b->engine->net_event_unsubscribe(b->session, sub);
  if (failed) return state.SkipWithError("a connect, a drop event, or the second or third namespace failed");
  state.counters["with_us"] = median(with_samples);
  state.counters["without_us"] = median(without_samples);
  state.counters["overhead_us"] = median(with_samples) - median(without_samples);
  state.counters["one_set_per_family_us"] = median(plain_samples);
  state.counters["vs_one_set_per_family_us"] = median(with_samples) - median(plain_samples);
  state.counters["drop_p50_us"] = median(drops);
  state.counters["load"] = bench::load_average();
}

// The first line a shell command prints.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[256];
    if (std::fgets(line, sizeof line, pipe)) out = line;
    while (std::fgets(line, sizeof line, pipe)) {
    }
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// 0 when a TCP connection to `address` (IPv4, host order) on PORT is made, else the errno.
int connect_v4(std::uint32_t address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(PORT);
  to.sin_addr.s_addr = htonl(address);
  const int result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  close(fd);
  return result;
}

// `command` quoted for the inside of a single-quoted shell word.
std::string shell_quoted(const std::string& command) {
  std::string quoted;
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted;
}

// Another program's change to the persistent table of about 700k ranges, and how its undoing
// shows: the address whose connect it changes, and whether that connect is refused once undone.
struct ForeignChange {
  const char* name;
  std::string command;
  std::uint32_t address;
  bool refused_when_back;
};

// What the kernel's tables in the calling thread's network namespace hold, as far as it can be
// read in well under a second with 700k ranges: the chains with their rule counts, and the sets
// with their intervals counted (the stamp's set, which every write changes, left out).
std::optional<std::string> tables_outline(NftSocket& socket) {
  std::string out;
  for (std::string_view name : {NFT_PERSISTENT_TABLE, NFT_SESSION_TABLE}) {
    const std::string table(name);
    auto present = socket.table_exists(table);
    if (!present) return std::nullopt;
    if (!*present) continue;
    auto rules = socket.rule_counts(table);
    auto chains = socket.chain_names(table);
    auto sets = socket.set_names(table);
    if (!rules || !chains || !sets) return std::nullopt;
    std::sort(chains->begin(), chains->end());
    std::sort(sets->begin(), sets->end());
    out += "table " + table + "\n";
    for (const std::string& chain : *chains) out += fmt::format("chain {} {}\n", chain, (*rules)[chain]);
    for (const std::string& set : *sets) {
      if (set == NFT_STAMP_SET) continue;
      auto intervals = socket.interval_count(table, set);
      if (!intervals) return std::nullopt;
      out += fmt::format("set {} {}\n", set, *intervals);
    }
  }
  return out;
}

// Another program's change to the persistent table of about 700k ranges (args: the change, and
// whether the table is guarded). Changes: one flush of the ruleset, three 10 ms apart, an element
// added to a country's set (an innocent address refused), the country set holding an address
// flushed, an accept rule inserted before the blocks, the table replaced by a permissive one, and
// a flush every 10 ms for a minute.
// Guarded (the engine's alone): the change must never show, in the connects watched while it
// runs or in the tables afterwards, and the engine must send nothing; `refused` counts the
// changes the kernel refused (a flush of the ruleset succeeds, passing our table by), and the
// time reported is 0.
// Open to other programs: from the end of the change to a connect that shows it undone after
// the engine sent a repair (`repair_ms`, the median, and the time reported; `slowest_ms`;
// `first_ms`, the first after the engine's own write, which builds what later whole-table
// repairs send again). After each repair the tables' chains, rule counts and sets' interval
// counts must be as they were after the engine's own write; where they are not yet, the time
// runs on until they are (`outline_late`: how often). A change the engine sends nothing for, or
// tables never found as written, fails the run.
void BM_ForeignTableChange(benchmark::State& state) {
  // In the gap after the first country range, and in that range: both in the first part of the
  // country's split set, which alone its rule looks them up in.
  constexpr std::uint32_t INNOCENT = 0x20000101;    // 32.0.1.1
  constexpr std::uint32_t IN_COUNTRY = 0x20000001;  // 32.0.0.1
  const bool guarded = state.range(1) != 0;
  auto b = open_bench(state, false, true, nullptr, guarded);
  if (!b) return;
  if (std::system("ip addr add 32.0.1.1/32 dev lo && ip addr add 32.0.0.1/32 dev lo") != 0)
    return state.SkipWithError("the test addresses were not added");
  auto filters = country_filters(g_size.v4, g_size.v6, 0, true);
  add_test_blocks(filters);
  for (WfpFilter& f : filters) f.persistent = true;
  if (!replace(*b, filters)) return state.SkipWithError("first commit failed");
  auto nft = NftSocket::open();
  if (!nft) return state.SkipWithError(nft.error().c_str());
  const std::optional<std::string> written = tables_outline(**nft);
  if (!written || written->find("set ") == std::string::npos)
    return state.SkipWithError("the tables as written could not be read");
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(PORT);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
  listen(listener, 4096);
  std::thread acceptor = hm::test::accept_all(listener);
  // Names found once, outside the timing: listing the elements of 700k ranges takes seconds.
  const std::string country_set = shell_output(
      "for s in $(nft -t list sets inet | awk '$1 == \"set\" {print $2}'); do "
      "nft get element inet harrowmark $s '{ 32.0.0.1 }' >/dev/null 2>&1 && echo $s && break; done");
  const std::string chain = shell_output("nft -t list table inet harrowmark | awk '$1 == \"chain\" {print $2; exit}'");
  if (country_set.empty() || chain.empty()) return state.SkipWithError("the table's names were not found");
  const ForeignChange changes[] = {
      {"one flush", "nft flush ruleset", BLOCKED_V4, true},
      {"three flushes", "for i in 1 2 3; do nft flush ruleset; sleep 0.01; done", BLOCKED_V4, true},
      {"element added", "nft add element inet harrowmark " + country_set + " '{ 32.0.1.1 }'", INNOCENT, false},
      {"set flushed", "nft flush set inet harrowmark " + country_set, IN_COUNTRY, true},
      {"accept rule inserted", "nft insert rule inet harrowmark " + chain + " ip daddr 11.22.33.44 accept",
       BLOCKED_V4, true},
      {"table replaced",
       "nft -f - <<'T'\ndelete table inet harrowmark\ntable inet harrowmark {\n chain c {\n  type filter hook "
       "output priority 0; policy accept;\n }\n}\nT",
       BLOCKED_V4, true},
      {"flush loop",
       fmt::format("end=$((SECONDS + {})); while [ $SECONDS -lt $end ]; do nft flush ruleset; sleep 0.01; done",
                   g_size.flush_loop_seconds),
       BLOCKED_V4, true},
  };
  const ForeignChange& change = changes[state.range(0)];
  state.SetLabel(change.name);
  auto back = [&] { return (connect_v4(change.address) == ECONNREFUSED) == change.refused_when_back; };
  std::vector<double> repairs;
  int late = 0, refused = 0;
  std::string failure;
  for (auto _ : state) {
    if (!back()) {
      failure = "the table was not as recorded before the change";
      break;
    }
    if (guarded) {
      const std::uint64_t messages = b->engine->messages_sent();
      std::atomic<bool> changed{false}, stop{false};
      std::thread watcher([&] {
        while (!stop && !changed) changed = !back();
      });
      refused += std::system(("bash -c '" + shell_quoted(change.command) + "' 2>/dev/null").c_str()) != 0;
      stop = true;
      watcher.join();
      if (changed || !back()) failure = "another program's change let a connect go the other way";
      else if (tables_outline(**nft) != written) failure = "another program changed the tables";
      else if (b->engine->messages_sent() != messages) failure = "the engine had something to put back";
      if (!failure.empty()) break;
      state.SetIterationTime(0);  // the tables were never other than the record says
      continue;
    }
    // The change took effect and was undone by a write of the engine: the connect it changes
    // went the other way at least once, or the engine sent the kernel a repair (one quicker than
    // the watching connects, or than the command's own exit, counts as 0 ms).
    const std::uint64_t messages = b->engine->messages_sent();
    auto repaired_once = [&] { return b->engine->messages_sent() > messages && back(); };
    std::atomic<bool> changed{false}, stop{false};
    std::thread watcher([&] {
      while (!stop && !changed) changed = !back();
    });
    const int status = std::system(("bash -c '" + shell_quoted(change.command) + "'").c_str());
    const auto done = std::chrono::steady_clock::now();
    const auto deadline = done + std::chrono::seconds(30);
    while (!repaired_once() && std::chrono::steady_clock::now() < deadline) {
    }
    auto repaired = std::chrono::steady_clock::now();
    stop = true;
    watcher.join();
    if (status != 0 || repaired >= deadline) {
      failure = status != 0 ? "the change failed" : changed ? "not put back in 30 s" : "no repair was sent";
      break;
    }
    // Put back whole, or the time runs on until it is.
    if (tables_outline(**nft) != written) {
      ++late;
      bool whole = false;
      while (!whole && std::chrono::steady_clock::now() < deadline) whole = tables_outline(**nft) == written;
      repaired = std::chrono::steady_clock::now();
      if (!whole) {
        failure = "the tables were put back only in part: " + tables_outline(**nft).value_or("(unreadable)");
        break;
      }
    }
    repairs.push_back(std::chrono::duration<double, std::milli>(repaired - done).count());
    state.SetIterationTime(repairs.back() / 1000);
  }
  shutdown(listener, SHUT_RDWR);
  acceptor.join();
  close(listener);
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  if (guarded) {
    state.counters["refused"] = refused;
    return;
  }
  state.counters["repair_ms"] = median(repairs);
  state.counters["slowest_ms"] = *std::max_element(repairs.begin(), repairs.end());
  state.counters["first_ms"] = repairs.front();
  state.counters["outline_late"] = late;
}

void register_benchmarks() {
  const auto v4 = static_cast<std::int64_t>(g_size.v4), v6 = static_cast<std::int64_t>(g_size.v6);
  benchmark::RegisterBenchmark("BM_FirstApply", BM_FirstApply)
      ->Args({v4 * 300 / 356, 0})
      ->Args({v4, v6})
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(runs(3));
  benchmark::RegisterBenchmark("BM_ReplaceChanging", BM_ReplaceChanging)
      ->ArgNames({"percent", "persistent"})
      ->Args({1, 0})
      ->Args({0, 0})
      ->Args({1, 1})
      ->Args({0, 1})
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(runs(8, 2));
  benchmark::RegisterBenchmark("BM_BlockedConnectsDuringCommits", BM_BlockedConnectsDuringCommits)
      ->ArgsProduct({{g_size.connects}, {0, 1}})
      ->ArgNames({"per_family", "service"})
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_DropEventLatency", BM_DropEventLatency)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_DropEventsAtRate", BM_DropEventsAtRate)
      ->ArgNames({"per_s", "processes", "service"})
      ->Args({g_size.drop_rate, 4, 0})
      ->Args({0, 8, 1})
      ->Iterations(runs(5))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_ForeignTableChange", BM_ForeignTableChange)
      ->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {1, 0}})
      ->ArgNames({"change", "guarded"})
      ->Iterations(runs(5, 2))
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  // The loop of flushes, a minute each time: once at the guarded table, twice at the open one.
  for (std::int64_t guarded : {1, 0})
    benchmark::RegisterBenchmark("BM_ForeignTableChange", BM_ForeignTableChange)
        ->Args({6, guarded})
        ->ArgNames({"change", "guarded"})
        ->Iterations(guarded ? 1 : runs(2, 1))
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  benchmark::RegisterBenchmark("BM_ManyPathCommit", BM_ManyPathCommit)
      ->ArgNames({"paths", "files"})
      ->Args({g_size.paths, 1})
      ->Args({g_size.paths, g_size.paths / 16})
      ->Iterations(runs(5, 2))
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  benchmark::RegisterBenchmark("BM_FullTableConnectAndDrop", BM_FullTableConnectAndDrop)
      ->Iterations(runs(20, 2))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace hm

int main(int argc, char** argv) {
  if (hm::bench::smoke_run(argc, argv)) hm::g_size = {35'600, 34'600, 10'000, 3, 10'000, true, 4'096};
  hm::register_benchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
