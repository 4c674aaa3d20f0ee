// One poll of the connection monitor over 10,000 real TCP connections, beside `ss -tnp`
// listing the same sockets: unchanged, with one new connection or new sockets it never
// reports (target: at most twice an unchanged poll, `vs_unchanged`), and the first. Each with
// both readers of the socket lists: the kernel's binary dump (`reader:1`, what the program uses)
// and the text lists of /proc/net (`reader:0`, its fallback). The connections are made in a
// private network namespace whose loopback carries a global-looking address, so the monitor
// keeps every one of them. Every figure is CPU time (user + system) of one run. Each benchmark
// fails when its polls did not meet the connections it says they met.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.hpp"
#include "monitor/socket_rows.hpp"
#include "platform/linux/connection_tables.hpp"
#include "platform/linux/proc_process_info.hpp"
#include "real_connections.hpp"

namespace hm {
namespace {

constexpr int kConnections = 10'000;
constexpr const char* kAddress = bench::CONNECTION_ADDRESS;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using bench::failed;

// Moves this process into a new network namespace with the connections open, the client ends
// held here and the accepted ends by a child; they stay open for the life of the program.
// Empty when ready, else what failed.
const std::string& make_connections() {
  static const std::string error = bench::open_real_connections(kConnections, false);
  return error;
}

// False (and the benchmark skipped) when the connections cannot be made here.
bool connections_ready(benchmark::State& state) {
  const std::string& error = make_connections();
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

// The built-in tables (the folder given holds no replacements).
std::shared_ptr<const IpTables> builtin_ip_tables() {
  static const auto tables = std::make_shared<const IpTables>(load_ip_tables(HM_BINARY_DIR "/no-such-data-folder"));
  return tables;
}

void drain(Receiver<MonitorMsg>& rx) {
  while (rx.try_recv()) {
  }
}

enum class Reader { TextLists, KernelDump };

// The tables of the calling thread's network namespace, read the way given; owners looked up
// only for the sockets the monitor keeps when `keeps_only`, as the program does.
std::unique_ptr<LinuxConnectionTables> make_tables(Reader reader, bool keeps_only = true) {
  OwnerWanted wanted = keeps_only ? OwnerWanted(monitor_keeps_remote) : OwnerWanted();
  if (reader == Reader::KernelDump)
    return make_sock_diag_connection_tables("/proc", "/proc/thread-self/net", std::move(wanted));
  return make_proc_connection_tables("/proc", "/proc/thread-self/net", std::move(wanted));
}

Reader reader_of(const benchmark::State& state) { return static_cast<Reader>(state.range(0)); }

double thread_cpu_of(const std::function<void()>& work) {
  const double start = thread_cpu_seconds();
  work();
  return thread_cpu_seconds() - start;
}

// The monitor as the program runs it, past its first poll; `poll` throws its messages away.
struct PolledMonitor {
  explicit PolledMonitor(Reader reader)
      : tables(make_tables(reader)), monitor(*tables, processes, builtin_ip_tables(), system_utc_clock()) {
    poll();
  }
  void poll() {
    monitor.poll(channel.first);
    drain(channel.second);
  }

  std::unique_ptr<LinuxConnectionTables> tables;
  ProcProcessInfo processes;
  ConnectionMonitor monitor;
  std::pair<Sender<MonitorMsg>, Receiver<MonitorMsg>> channel = make_channel<MonitorMsg>();
};

// A poll after which nothing has changed: the steady state of a running monitor.
void BM_PollUnchanged(benchmark::State& state) {
  if (!connections_ready(state)) return;
  PolledMonitor polled(reader_of(state));
  if (polled.monitor.described() < static_cast<std::uint64_t>(kConnections)) return state.SkipWithError("the first poll missed connections");
  std::uint64_t described = polled.monitor.described(), scans = polled.tables->owner_scans();
  for (auto _ : state) {
    double start = thread_cpu_seconds();
    polled.monitor.poll(polled.channel.first);
    state.SetIterationTime(thread_cpu_seconds() - start);
    drain(polled.channel.second);
  }
  state.counters["described"] = static_cast<double>(polled.monitor.described() - described);
  state.counters["owner_scans"] = static_cast<double>(polled.tables->owner_scans() - scans);
  if (polled.monitor.described() != described) state.SkipWithError("an unchanged poll met something new");
}
BENCHMARK(BM_PollUnchanged)->Arg(0)->Arg(1)->ArgName("reader")->UseManualTime()->Unit(benchmark::kMillisecond);

// A listener of this process on the global-looking address, for connections made while
// the benchmarks run.
int local_listener() {
  static const int fd = [] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return -1;
    return listener;
  }();
  return fd;
}

// What a poll meets new: a connection the monitor reports (to the global-looking address),
// or sockets it never reports (a UDP socket, a listening socket and a loopback connection).
enum class NewSocket { Reported, Unreported };

// The sockets of one kind, opened before a poll and closed after it.
struct NewSockets {
  std::vector<int> fds;
  explicit NewSockets(NewSocket kind) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (kind == NewSocket::Reported) {
      ::getsockname(local_listener(), reinterpret_cast<sockaddr*>(&addr), &len);
      connect_pair(local_listener(), addr);
      return;
    }
    fds.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 4);
    fds.push_back(listener);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    connect_pair(listener, addr);
  }
  void connect_pair(int listener, const sockaddr_in& addr) {
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    fds.push_back(client);
    fds.push_back(::accept(listener, nullptr, nullptr));
  }
  ~NewSockets() {
    // Closed at once, without a TIME_WAIT row left behind.
    linger off{1, 0};
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      ::close(fd);
    }
  }
};

// A poll that meets one new socket of the kind given, owners looked up only for the sockets
// the monitor reports, as in the program. `owner_scans` and `links_read` count the reader's
// look at the processes' descriptors per poll. Beside each, in the same iteration, a poll
// that meets nothing new (`unchanged_ms`), and the ratio of the two (`vs_unchanged`).
void BM_PollOneNew(benchmark::State& state) {
  if (!connections_ready(state) || local_listener() < 0) {
    if (local_listener() < 0) state.SkipWithError("no listener");
    return;
  }
  const auto kind = static_cast<NewSocket>(state.range(1));
  PolledMonitor polled(reader_of(state));
  const LinuxConnectionTables& tables = *polled.tables;
  const std::uint64_t described = polled.monitor.described(), scans = tables.owner_scans(), links = tables.links_read();
  double new_seconds = 0, unchanged_seconds = 0;
  for (auto _ : state) {
    {
      NewSockets sockets(kind);
      const double cpu = thread_cpu_of([&] { polled.monitor.poll(polled.channel.first); });
      state.SetIterationTime(cpu);
      new_seconds += cpu;
      drain(polled.channel.second);
    }
    polled.poll();  // the sockets gone again, untimed
    unchanged_seconds += thread_cpu_of([&] { polled.poll(); });
  }
  const auto per_poll = benchmark::Counter::kAvgIterations;
  state.counters["described"] = benchmark::Counter(static_cast<double>(polled.monitor.described() - described), per_poll);
  state.counters["owner_scans"] = benchmark::Counter(static_cast<double>(tables.owner_scans() - scans), per_poll);
  state.counters["links_read"] = benchmark::Counter(static_cast<double>(tables.links_read() - links), per_poll);
  state.counters["unchanged_ms"] = benchmark::Counter(unchanged_seconds * 1000, per_poll);
  state.counters["vs_unchanged"] = new_seconds / std::max(unchanged_seconds, 1e-9);
  // The new connection reported in each poll that met one, nothing in the others.
  const std::uint64_t reported = polled.monitor.described() - described;
  if (kind == NewSocket::Reported ? reported < static_cast<std::uint64_t>(state.iterations()) : reported != 0)
    state.SkipWithError("the polls did not report what was new as they should");
}
BENCHMARK(BM_PollOneNew)
    ->ArgsProduct({{0, 1}, {static_cast<int>(NewSocket::Reported), static_cast<int>(NewSocket::Unreported)}})
    ->ArgNames({"reader", "unreported"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The first poll, in which every connection is new and looked up.
void BM_PollAllNew(benchmark::State& state) {
  if (!connections_ready(state)) return;
  auto [tx, rx] = make_channel<MonitorMsg>();
  std::size_t reported = 0;
  for (auto _ : state) {
    const auto tables = make_tables(reader_of(state));
    ProcProcessInfo processes;
    ConnectionMonitor monitor(*tables, processes, builtin_ip_tables(), system_utc_clock());
    state.SetIterationTime(thread_cpu_of([&] { monitor.poll(tx); }));
    reported = monitor.described();
    drain(rx);
  }
  state.counters["connections"] = static_cast<double>(reported);
  if (reported < static_cast<std::size_t>(kConnections)) state.SkipWithError("the first poll missed connections");
}
BENCHMARK(BM_PollAllNew)->Arg(0)->Arg(1)->ArgName("reader")->UseManualTime()->Unit(benchmark::kMillisecond);

// `ss` listing the same sockets, output discarded: `ss -tn` (`processes:0`), the same dump of
// the kernel and no more, and `ss -tnp` (`processes:1`), which also looks through every
// process's descriptors for the owners.
void BM_Ss(benchmark::State& state) {
  if (!connections_ready(state)) return;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char arg0[] = "ss", tn[] = "-tn", tnp[] = "-tnp";
    char* argv[] = {arg0, state.range(0) != 0 ? tnp : tn, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "ss", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("ss cannot be started");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    state.SetIterationTime(seconds(usage.ru_utime) + seconds(usage.ru_stime));
  }
}
BENCHMARK(BM_Ss)->Arg(0)->Arg(1)->ArgName("processes")->UseManualTime()->Unit(benchmark::kMillisecond);

// Reading the four tables alone, the part of a poll spent in the kernel and the reader, with a
// new reader each time: as at the monitor's first poll, the reader scans every process's
// sockets for their owners (every socket's, as when no owners are left out).
void BM_ReadTablesCold(benchmark::State& state) {
  if (!connections_ready(state)) return;
  std::size_t rows = 0;
  std::uint64_t scans = 0;
  for (auto _ : state) {
    const auto tables = make_tables(reader_of(state), false);
    state.SetIterationTime(thread_cpu_of([&] { rows = read_socket_rows(*tables).size(); }));
    scans += tables->owner_scans();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["owner_scans"] = benchmark::Counter(static_cast<double>(scans), benchmark::Counter::kAvgIterations);
  if (rows < 2 * static_cast<std::size_t>(kConnections)) state.SkipWithError("the tables lack sockets of the connections");
}
BENCHMARK(BM_ReadTablesCold)->Arg(0)->Arg(1)->ArgName("reader")->UseManualTime()->Unit(benchmark::kMillisecond);

// The same with one reader kept from reading to reading (one reading before timing), as in a
// running monitor: the owners of sockets seen before are known, so no reading scans.
void BM_ReadTablesWarm(benchmark::State& state) {
  if (!connections_ready(state)) return;
  const auto tables = make_tables(reader_of(state), false);
  std::size_t rows = read_socket_rows(*tables).size();
  const std::uint64_t scans = tables->owner_scans();
  for (auto _ : state) state.SetIterationTime(thread_cpu_of([&] { rows = read_socket_rows(*tables).size(); }));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["owner_scans"] =
      benchmark::Counter(static_cast<double>(tables->owner_scans() - scans), benchmark::Counter::kAvgIterations);
  if (rows < 2 * static_cast<std::size_t>(kConnections)) state.SkipWithError("the tables lack sockets of the connections");
}
BENCHMARK(BM_ReadTablesWarm)->Arg(0)->Arg(1)->ArgName("reader")->UseManualTime()->Unit(benchmark::kMillisecond);

// A poll in a network namespace without any connection, as the program makes one every
// second while nothing happens (the idle benchmark's case). Reading a text list walks every
// bucket of the kernel's socket hash, which is shared by all namespaces, so even an empty
// list costs that walk. The polls run on a thread in a namespace of its own.
void BM_PollNoConnections(benchmark::State& state) {
  constexpr int kPolls = 200;
  for (auto _ : state) {
    std::string error;
    double per_poll = 0;
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        error = failed("unshare(CLONE_NEWNET)");
        return;
      }
      PolledMonitor polled(reader_of(state));
      const double start = thread_cpu_seconds();
      for (int i = 0; i < kPolls; ++i) polled.poll();
      per_poll = (thread_cpu_seconds() - start) / kPolls;
    }).join();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(per_poll);
    // At the default interval of one poll a second.
    state.counters["core_pct_at_1s"] = 100 * per_poll;
  }
}
BENCHMARK(BM_PollNoConnections)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("reader")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hm
