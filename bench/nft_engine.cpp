// The nftables engine against the kernel, in a private network namespace that the process
// makes for itself first (nothing here filters the machine): applying country-sized filter
// sets, a 1 % change and an unchanged replace (dynamic and persistent), blocked connects while
// commits run, how soon a drop is reported and how many are reported at 100,000 refused
// connects a second, and what a country-sized table adds to a connect.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux/wfp_engine_nft.hpp"
#include "wfp/filter_removal.hpp"
#include "wfp/wfp_session.hpp"

namespace hm {
namespace {

constexpr std::uint32_t BLOCKED_V4 = 0x0B16212C;  // 11.22.33.44
constexpr std::uint8_t BLOCKED_V6[16] = {0x2a, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // 2a00:1::1
constexpr std::uint16_t PORT = 8080;

bool private_namespace() {
  static const bool ok = unshare(CLONE_NEWNET) == 0 &&
                         std::system("ip link set lo up && ip addr add 11.22.33.44/32 dev lo && "
                                     "ip -6 addr add 2a00:1::1/128 dev lo nodad") == 0;
  return ok;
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

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::filesystem::path record_path() {
  return std::filesystem::temp_directory_path() / ("hm-bench-nft-" + std::to_string(::getpid()));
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

struct Bench {
  std::unique_ptr<WfpEngineNft> engine;
  WfpSessionHandle session;
};

std::optional<Bench> open_bench(benchmark::State& state, bool persistent = false) {
  if (!private_namespace()) {
    state.SkipWithError("no private network namespace here");
    return std::nullopt;
  }
  std::filesystem::remove(record_path());
  WfpEngineNft::Setup setup;
  setup.record_file = record_path();
  auto engine = WfpEngineNft::open(std::move(setup));
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return std::nullopt;
  }
  Bench b{std::move(*engine), {}};
  b.engine->engine_open(WFP_AUTHN_WINNT, worker_session(persistent), b.session);
  b.engine->provider_add(b.session, program_provider(persistent));
  b.engine->sublayer_add(b.session, program_sublayer(persistent));
  return b;
}

// What an apply does: one transaction that deletes every filter of the program and adds the set.
bool replace(Bench& b, const std::vector<WfpFilter>& filters) {
  WfpEngineApi& api = *b.engine;
  if (api.transaction_begin(b.session)) return false;
  auto ids = list_own_filter_ids(api, b.session);
  for (std::uint64_t id : ids ? *ids : std::vector<std::uint64_t>{}) api.filter_delete_by_id(b.session, id);
  std::uint64_t id = 0;
  for (const WfpFilter& f : filters) api.filter_add(b.session, f, id);
  return api.transaction_commit(b.session) == 0;
}

// The first apply of a set of `v4` + `v6` ranges into an empty kernel (args: v4, v6).
void BM_FirstApply(benchmark::State& state) {
  const auto filters = country_filters(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  double extra = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak_rss();
    const double before = rss_mb();
    auto b = open_bench(state);
    if (!b) return;
    state.ResumeTiming();
    if (!replace(*b, filters)) state.SkipWithError("commit failed");
    state.PauseTiming();
    extra = rss_mb() - before;
    peak = peak_rss_mb() - before;
    b->engine.reset();
    std::filesystem::remove(record_path());
    state.ResumeTiming();
  }
  state.counters["ranges"] = static_cast<double>(filters.size());
  state.counters["extra_mb"] = extra;
  state.counters["peak_extra_mb"] = peak;
}
BENCHMARK(BM_FirstApply)->Args({300000, 0})->Args({356000, 346000})->Unit(benchmark::kMillisecond)->UseRealTime();

// An apply that changes 1 % of about 700k ranges, and one that changes nothing (args: percent,
// persistent). Persistent filters are kept in the engine's record on the disk as well.
// `messages_sent`: what each replace sent to the kernel; `record_mb`: the record afterwards.
void BM_ReplaceChanging(benchmark::State& state) {
  const bool persistent = state.range(1) != 0;
  auto b = open_bench(state, persistent);
  if (!b) return;
  const std::size_t v4 = 356000, v6 = 346000;
  const std::size_t moved = v4 * static_cast<std::size_t>(state.range(0)) / 100;
  const auto original = country_filters(v4, v6, 0, persistent);
  const auto changed = country_filters(v4, v6, moved, persistent);
  if (!replace(*b, original)) return state.SkipWithError("first commit failed");
  const std::uint64_t messages_before = b->engine->messages_sent();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (!replace(*b, moved == 0 || !flip ? original : changed)) state.SkipWithError("commit failed");
  }
  state.counters["messages_sent"] =
      static_cast<double>(b->engine->messages_sent() - messages_before) / static_cast<double>(state.iterations());
  std::error_code ec;
  const auto record_bytes = std::filesystem::file_size(record_path(), ec);
  state.counters["record_mb"] = ec ? 0.0 : static_cast<double>(record_bytes) / (1 << 20);
  b->engine.reset();
  std::filesystem::remove(record_path());
}
BENCHMARK(BM_ReplaceChanging)
    ->ArgNames({"percent", "persistent"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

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

// Blocked connects per family (arg) while 1 % changes of a 700k-range set are committed over and
// over: every connect must be refused.
void BM_BlockedConnectsDuringCommits(benchmark::State& state) {
  auto b = open_bench(state);
  if (!b) return;
  Servers servers;
  auto original = country_filters(356000, 346000);
  auto changed = country_filters(356000, 346000, 3560);
  add_test_blocks(original);
  add_test_blocks(changed);
  if (!replace(*b, original)) return state.SkipWithError("first commit failed");
  const std::int64_t per_family = state.range(0);
  std::int64_t wrong = 0, commits = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> made{0};
    std::thread connects([&] {
      for (std::int64_t i = 0; i < per_family; ++i)
        for (bool v6 : {false, true})
          if (connect_once(v6) == 0) ++made;
      done = true;
    });
    bool flip = false;
    while (!done) {
      flip = !flip;
      replace(*b, flip ? changed : original);
      ++commits;
    }
    connects.join();
    wrong += made;
  }
  state.counters["wrong_connects"] = static_cast<double>(wrong);
  state.counters["commits"] = static_cast<double>(commits);
  b->engine.reset();
  std::filesystem::remove(record_path());
}
BENCHMARK(BM_BlockedConnectsDuringCommits)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// From a refused connect() to the drop event's callback.
void BM_DropEventLatency(benchmark::State& state) {
  auto b = open_bench(state);
  if (!b) return;
  std::vector<WfpFilter> filters;
  add_test_blocks(filters);
  if (!replace(*b, filters)) return state.SkipWithError("commit failed");
  DropClock clock;
  WfpSubscriptionHandle sub;
  b->engine->set_collect_net_events(b->session, 1);
  b->engine->net_event_subscribe(b->session, DropClock::callback, &clock, sub);
  std::vector<double> latencies;
  for (auto _ : state) {
    std::uint64_t before;
    {
      std::lock_guard lock(clock.mutex);
      before = clock.seen;
    }
    auto start = std::chrono::steady_clock::now();
    connect_once(false);
    std::unique_lock lock(clock.mutex);
    if (!clock.cv.wait_for(lock, std::chrono::seconds(5), [&] { return clock.seen > before; })) {
      state.SkipWithError("no drop event");
      break;
    }
    double seconds = std::chrono::duration<double>(clock.at - start).count();
    latencies.push_back(seconds * 1e6);
    state.SetIterationTime(seconds);
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
  }
  b->engine->net_event_unsubscribe(b->session, sub);
  b->engine.reset();
  std::filesystem::remove(record_path());
}
BENCHMARK(BM_DropEventLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Refused connects at a steady rate (arg: connects a second, from four threads) for 2 s: the
// share of them that reach the subscriber as drop events (`delivered_pct`, target 99), how many
// were reported lost instead (`lost`; delivered and lost add up to the refused), and the rate
// reached (`refused_per_s`).
void BM_DropEventsAtRate(benchmark::State& state) {
  auto b = open_bench(state);
  if (!b) return;
  std::vector<WfpFilter> filters;
  add_test_blocks(filters);
  if (!replace(*b, filters)) return state.SkipWithError("commit failed");
  struct Count {
    std::atomic<std::uint64_t> delivered{0}, lost{0};
    static void callback(void* context, const WfpNetEvent* event) {
      auto* self = static_cast<Count*>(context);
      if (event->type == WFP_NET_EVENT_TYPE_DROPS_LOST) self->lost += event->drops_lost;
      else ++self->delivered;
    }
  } count;
  WfpSubscriptionHandle sub;
  b->engine->set_collect_net_events(b->session, 1);
  b->engine->net_event_subscribe(b->session, Count::callback, &count, sub);
  constexpr int THREADS = 4;
  constexpr auto STRETCH = std::chrono::seconds(2);
  const double per_thread = static_cast<double>(state.range(0)) / THREADS;
  std::atomic<std::uint64_t> refused{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        for (std::uint64_t i = 0;; ++i) {
          const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(i) / per_thread));
          if (due >= start + STRETCH) break;
          std::this_thread::sleep_until(due);
          if (connect_once(false) == ECONNREFUSED) ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Drops lost at the very end are counted when the next one arrives.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.delivered + count.lost < refused && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (connect_once(false) == ECONNREFUSED) ++refused;
    }
  }
  b->engine->net_event_unsubscribe(b->session, sub);
  const double total = static_cast<double>(refused.load());
  state.counters["refused_per_s"] = total / static_cast<double>(state.iterations()) / 2.0;
  state.counters["delivered_pct"] = total == 0 ? 0 : 100.0 * static_cast<double>(count.delivered) / total;
  state.counters["lost"] = static_cast<double>(count.lost);
  b->engine.reset();
  std::filesystem::remove(record_path());
}
BENCHMARK(BM_DropEventsAtRate)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

constexpr int CONNECTS_PER_ROUND = 200;
constexpr int DROPS_PER_ROUND = 20;

// The whole address table (about 700,000 ranges, as every country blocked) installed through
// the engine: connect() to an allowed local address here against the same connect in a second
// private namespace without any table, taken in turn in rounds (`with_us`, `without_us`, their
// medians, and `overhead_us`); and, with the table, from a refused connect() to its drop event
// (`drop_p50_us`, the median).
void BM_FullTableConnectAndDrop(benchmark::State& state) {
  auto b = open_bench(state);
  if (!b) return;
  auto filters = country_filters(356000, 346000);
  add_test_blocks(filters);
  if (!replace(*b, filters)) return state.SkipWithError("commit failed");
  DropClock clock;
  WfpSubscriptionHandle sub;
  b->engine->set_collect_net_events(b->session, 1);
  b->engine->net_event_subscribe(b->session, DropClock::callback, &clock, sub);

  const int with_table = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  LoopbackTarget with_target;
  const bool other = unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
  const int without_table = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  std::optional<LoopbackTarget> without_target;
  if (other) without_target.emplace();
  setns(with_table, CLONE_NEWNET);
  std::vector<double> with_samples, without_samples, drops;
  bool failed = !other;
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
    setns(with_table, CLONE_NEWNET);
  }
  without_target.reset();
  close(without_table);
  close(with_table);
  b->engine->net_event_unsubscribe(b->session, sub);
  b->engine.reset();
  std::filesystem::remove(record_path());
  if (failed) return state.SkipWithError("a connect, a drop event or the second namespace failed");
  state.counters["with_us"] = median(with_samples);
  state.counters["without_us"] = median(without_samples);
  state.counters["overhead_us"] = median(with_samples) - median(without_samples);
  state.counters["drop_p50_us"] = median(drops);
}
BENCHMARK(BM_FullTableConnectAndDrop)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hm
