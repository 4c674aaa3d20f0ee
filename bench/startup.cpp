// Start-up as a user meets it: fresh processes from exec, each timed by the system's own
// accounting of the finished process (user + system CPU from wait4), side by side with a fresh
// process that reads the program's executable once. Each iteration runs both in turn (which
// goes first alternates); the time is ours, `read_exe_ms` the peer's median and `ratio` the
// median of the pairs' ratios. The processes are startup_child (bench/startup_child) and the
// program itself; and, in wall time, the program from exec to its first frame on a private X
// server.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

const std::string kChild = HM_STARTUP_CHILD;

struct Run {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  bool ok = false;
};

// The programs started here never filter the machine: they run the stand-in engine.
[[maybe_unused]] const bool stand_in_engine = setenv("HARROWMARK_ENGINE", "stand-in", 1) == 0;

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// The environment of this process, with DISPLAY left out or set to `display`.
std::vector<std::string> environment_with_display(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts `args` with its output thrown away and waits for it; an exit code of `expected_exit`
// counts as success.
Run run(std::vector<std::string> args, int expected_exit = 0, std::vector<std::string> env = environment_with_display("")) {
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run result;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == expected_exit;
  }
  result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// `ours` against reading `executable` once, pair by pair.
void run_pairs(benchmark::State& state, const std::vector<std::string>& ours, const std::string& executable,
               int ours_exit = 0) {
  const std::vector<std::string> peer = {kChild, "read", executable};
  std::vector<double> wall, peer_cpu, ratios;
  std::size_t round = 0;
  for (auto _ : state) {
    Run a, b;
    if (round++ % 2 == 0) {
      a = run(ours, ours_exit);
      b = run(peer);
    } else {
      b = run(peer);
      a = run(ours, ours_exit);
    }
    if (!a.ok || !b.ok) {
      state.SkipWithError("a process failed");
      return;
    }
    state.SetIterationTime(a.cpu_seconds);
    wall.push_back(a.wall_seconds * 1e3);
    peer_cpu.push_back(b.cpu_seconds * 1e3);
    ratios.push_back(a.cpu_seconds / std::max(b.cpu_seconds, 1e-6));
  }
  state.counters["wall_ms"] = median(wall);
  state.counters["read_exe_ms"] = median(peer_cpu);
  state.counters["ratio"] = median(ratios);
}

// The claim "both built-in tables ready in a fresh process in 30 ms of CPU or less".
void BM_TablesReadyFromExec(benchmark::State& state) {
  run_pairs(state, {kChild, "tables"}, HM_PROGRAM);
}
BENCHMARK(BM_TablesReadyFromExec)->UseManualTime()->Unit(benchmark::kMillisecond);

// A copy of the program in a data folder of its own (the folder of its executable), the
// settings files already there after a first run.
class ProgramCopy {
 public:
  ProgramCopy() {
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(HM_PROGRAM, path(), std::filesystem::copy_options::overwrite_existing);
    run({path().string()}, 1);
  }
  ~ProgramCopy() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path path() const { return dir_ / "harrowmark"; }

 private:
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("hm-bench-startup-" + std::to_string(::getpid()));
};

// The program's whole start-up, from exec to the window: every file read, every worker
// started, the first rules sent. Without a display the window cannot open, so the program
// ends there (with exit code 1), which lets its CPU time be counted.
void BM_ProgramStartToWindow(benchmark::State& state) {
  ProgramCopy program;
  run_pairs(state, {program.path().string()}, program.path().string(), 1);
}
BENCHMARK(BM_ProgramStartToWindow)->UseManualTime()->Unit(benchmark::kMillisecond);

// A private X server for the first-frame benchmark; it picks a free display itself.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    std::vector<char*> argv = c_strings(args);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char number[16] = {};
    const ssize_t n = pid_ ? ::read(fds[0], number, sizeof number - 1) : 0;
    ::close(fds[0]);
    if (n > 0) display_ = ":" + std::string(number, static_cast<std::size_t>(n - (number[n - 1] == '\n')));
  }
  ~PrivateXServer() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// True once a window of process `pid` shows a drawn frame: before its first frame it is black,
// after it the top-left corner has the window's fill.
bool shows_first_frame(Display* x, pid_t pid) {
  const Atom wm_pid = XInternAtom(x, "_NET_WM_PID", True);
  if (wm_pid == None) return false;
  Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, root, &root, &parent, &children, &count)) return false;
  bool drawn = false;
  for (unsigned i = 0; i < count && !drawn; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(x, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &value) ==
            Success &&
        value && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable) {
        if (XImage* image = XGetImage(x, children[i], 4, 4, 1, 1, AllPlanes, ZPixmap)) {
          const unsigned long pixel = XGetPixel(image, 0, 0);
          drawn = pixel == ((21ul << 16) | (27ul << 8) | 34ul);  // the window's fill
          XDestroyImage(image);
        }
      }
    }
    if (value) XFree(value);
  }
  if (children) XFree(children);
  return drawn;
}

// What a user waits for: from exec to the first frame of the window on the screen, on a private
// X server (wall time; the CPU the program had used by then is `cpu_ms`).
void BM_ProgramExecToFirstFrame(benchmark::State& state) {
  ProgramCopy program;
  // A server that fails to come up (seen now and then on a busy machine) is replaced by another
  // before the benchmark gives up; one may also take a moment to accept connections after
  // naming its display.
  std::optional<PrivateXServer> server;
  Display* x = nullptr;
  for (int start = 0; start < 3 && !x; ++start) {
    server.emplace();
    for (int attempt = 0; attempt < 50 && !x && !server->display().empty(); ++attempt) {
      x = XOpenDisplay(server->display().c_str());
      if (!x) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!x) {
    state.SkipWithError("no X server (Xvfb) to show the window on");
    return;
  }
  std::vector<std::string> args = {program.path().string()};
  std::vector<std::string> env = environment_with_display(server->display());
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  std::vector<double> cpu;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("the program did not start");
      break;
    }
    bool drawn = false;
    while (!drawn && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      drawn = shows_first_frame(x, pid);
      if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ::kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    cpu.push_back((seconds(usage.ru_utime) + seconds(usage.ru_stime)) * 1e3);
    if (!drawn) {
      state.SkipWithError("no frame within a minute");
      break;
    }
  }
  if (!cpu.empty()) state.counters["cpu_ms"] = median(cpu);
  XCloseDisplay(x);
}
BENCHMARK(BM_ProgramExecToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
