#pragma once
// What the benchmarks that run whole programs share: starting a process with a chosen
// environment, a private X server, whether a window of a process shows its first frame, and the
// engine service with the program in front of it, in namespaces and a cgroup of their own.
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Ours before X11's, whose macros (Bool) would break them.
#include "../tests/support/kernel_sandbox.hpp"
#include "config/blocklist.hpp"
#include "lokar/ip_tables.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hm::bench {

// The environment of this process, with DISPLAY left out or set to `display`.
inline std::vector<std::string> environment_with_display(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

inline std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// Spawn attributes that give a child the default action of SIGPIPE, which the benchmark
// programs ignore for themselves (tests/support/process_setup.cpp).
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    posix_spawnattr_init(&attributes_);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &signals);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSigpipe() { posix_spawnattr_destroy(&attributes_); }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Starts `args` in the background with its output thrown away; 0 when it could not start.
inline pid_t spawn_quiet(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const DefaultSigpipe attributes;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, attributes.get(), argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A process started here and ended with it, by `stop_signal`.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> args, std::vector<std::string> env, int stop_signal = SIGKILL)
      : pid_(spawn_quiet(ended_with_this_thread(std::move(args), stop_signal), std::move(env))),
        stop_signal_(stop_signal) {}
  ~ChildProcess() {
    if (pid_ == 0) return;
    ::kill(pid_, stop_signal_);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  // How it ended ("running" while it has not), for a run that stops early.
  std::string ending() {
    int status = 0;
    if (pid_ == 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return "running";
    pid_ = 0;
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }

 private:
  // The child gets `stop_signal` also when this process ends without running destructors (a
  // lost X connection, a benchmark killed from outside): a service or program left behind would
  // keep its tables, its BPF programs and its listeners, and weigh on every later run.
  static std::vector<std::string> ended_with_this_thread(std::vector<std::string> args, int stop_signal) {
    args.insert(args.begin(), {"/usr/bin/setpriv", "--pdeathsig", sigabbrev_np(stop_signal)});
    return args;
  }

  pid_t pid_;
  int stop_signal_;
};

// User + system CPU in seconds from a stat file of /proc: a process's, or one thread's; none
// once it has ended (a child not yet waited for keeps its last figures, which would read as an
// idle process).
inline std::optional<double> stat_cpu_seconds(const std::string& stat_path) {
  std::ifstream in(stat_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 3 && (field == "Z" || field == "X")) return std::nullopt;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every thread of a running process.
inline std::optional<double> process_cpu_seconds(pid_t pid) {
  return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// The thread that runs the process's main(), whose id is the process's.
inline std::optional<double> main_thread_cpu_seconds(pid_t pid) {
  const std::string id = std::to_string(pid);
  return stat_cpu_seconds("/proc/" + id + "/task/" + id + "/stat");
}

// The machine's load average over the last minute: what a figure measured here was measured
// at.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one_minute = 0;
  in >> one_minute;
  return one_minute;
}

// Milliseconds the threads of process `pid` (0: this one) have spent on a processor and, ready
// to run, waiting for one, summed over its threads (/proc/PID/task/*/schedstat): on a busy
// machine a time taken is mostly the second.
struct SchedulerTimes {
  double on_cpu_ms = 0, waiting_ms = 0;
};
inline SchedulerTimes scheduler_times(pid_t pid = 0) {
  SchedulerTimes out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu_ns = 0, waiting_ns = 0;
    if (in >> on_cpu_ns >> waiting_ns) {
      out.on_cpu_ms += on_cpu_ns / 1e6;
      out.waiting_ms += waiting_ns / 1e6;
    }
  }
  return out;
}

// A copy of the program in a folder of its own (its data folder) and how to start it there on
// an X display, with the program's own arguments still to add.
struct PrivateProgram {
  std::filesystem::path data_dir;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// The copy lies in `dir`/app. Persistent filters and the logon entry of its runs stay in `dir`;
// it runs the stand-in engine (run as root, the real engine would attach its programs to the
// machine's own cgroup); and with `private_network`, alone in a network namespace, its monitor
// sees no connection of this machine.
inline PrivateProgram private_program(const std::filesystem::path& program, const std::filesystem::path& dir,
                                      const std::string& display, bool private_network) {
  PrivateProgram copy;
  copy.data_dir = dir / "app";
  std::filesystem::create_directories(copy.data_dir);
  std::filesystem::copy_file(program, copy.data_dir / program.filename());
  copy.env = environment_with_display(display);
  copy.env.push_back("XDG_STATE_HOME=" + (dir / "state").string());
  copy.env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  copy.env.push_back("HARROWMARK_ENGINE=stand-in");
  copy.args = {(copy.data_dir / program.filename()).string()};
  if (private_network) copy.args.insert(copy.args.begin(), {"/usr/bin/unshare", "-n"});
  return copy;
}

// Whether this machine lets a process have a network namespace of its own.
inline bool can_unshare_network() { return std::system("/usr/bin/unshare -n /bin/true") == 0; }

// Xvfb takes the first display number whose abstract socket is free in its network namespace,
// but the socket files in /tmp/.X11-unix are shared by every namespace: a server started in
// another network namespace (a test or benchmark running beside this one) takes the same number
// there and replaces the file. A program started alone in a network namespace reaches its
// display only through that file, so it showed its window on someone else's server. The servers
// of this process and the programs it starts get a socket folder of their own (the rest of the
// file system stays shared) where this process may make a mount namespace; elsewhere the shared
// folder stays. The folder itself is the system's (made at boot, or by the first X server): made
// as they make it where none ran yet.
inline void own_x_socket_folder() {
  [[maybe_unused]] static const bool own = [] {
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
  }();
}

// A private X server with one screen of the given size; it picks a free display itself.
class PrivateXServer {
 public:
  explicit PrivateXServer(std::string screen = "1920x1080x24") {
    own_x_socket_folder();
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // It ends with this process's main thread, also when the process ends without running
    // destructors (a lost X connection, tests/support/process_setup.cpp): a server left behind
    // would hold its display number and memory for good.
    std::vector<std::string> args = {"/usr/bin/setpriv", "--pdeathsig", "TERM", "/usr/bin/Xvfb", "-displayfd", "3",
                                     "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> argv = c_strings(args);
    const DefaultSigpipe attributes;
    if (posix_spawn(&pid_, argv[0], &actions, attributes.get(), argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Xvfb writes the number and its newline apart, and ends at once if the pipe is closed in
    // between; its display number is then free for the next server started on this machine.
    std::string number;
    for (char c = 0; pid_ && number.size() < 16 && ::read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (x_) XCloseDisplay(x_);
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const { return display_; }
  // A connection of this process's own, once the server accepts one (within a minute, for a
  // loaded machine); null when it never does.
  Display* connection() {
    // The windows asked about belong to programs that may end meanwhile: a request about one that
    // went away fails, which is not the benchmark's end (Xlib's default handler would exit).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    for (int attempt = 0; attempt < 600 && !x_ && !display_.empty(); ++attempt) {
      // Once this server has ended, its number may be another's: never connect to that one.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      x_ = XOpenDisplay(display_.c_str());
      if (!x_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return x_;
  }

 private:
  pid_t pid_ = 0;
  std::string display_;
  Display* x_ = nullptr;
};

// A server that fails to come up (seen now and then on a busy machine) is replaced by another
// before the caller gives up; one may also take a moment to accept connections after naming
// its display.
inline std::optional<PrivateXServer>& start_x_server(std::optional<PrivateXServer>& server,
                                                     const std::string& screen = "1920x1080x24") {
  for (int start = 0; start < 3; ++start) {
    server.emplace(screen);
    if (server->connection()) return server;
  }
  server.reset();
  return server;
}

// The viewable top-level window of process `pid`, or None.
inline Window window_of(Display* x, pid_t pid) {
  const Atom wm_pid = XInternAtom(x, "_NET_WM_PID", True);
  if (wm_pid == None) return None;
  Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, root, &root, &parent, &children, &count)) return None;
  Window found = None;
  for (unsigned i = 0; i < count && found == None; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(x, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &value) ==
            Success &&
        value && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable) found = children[i];
    }
    if (value) XFree(value);
  }
  if (children) XFree(children);
  return found;
}

// True once a window of process `pid` shows a drawn frame: before its first frame it is black,
// after it the top-left corner has the window's fill.
inline bool shows_first_frame(Display* x, pid_t pid) {
  const Window window = window_of(x, pid);
  if (window == None) return false;
  XImage* image = XGetImage(x, window, 4, 4, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  const bool drawn = XGetPixel(image, 0, 0) == ((21ul << 16) | (27ul << 8) | 34ul);  // the window's fill
  XDestroyImage(image);
  return drawn;
}

// Waits up to `limit` for the first frame of process `pid`.
inline bool wait_for_first_frame(Display* x, pid_t pid, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (shows_first_frame(x, pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Counts the frames a window draws: swaps of the whole window (DAMAGE).
class FrameCounter {
 public:
  FrameCounter(Display* x, Window window) : x_(x) {
    int error_base = 0;
    if (!XDamageQueryExtension(x, &event_base_, &error_base)) return;
    damage_ = XDamageCreate(x, window, XDamageReportRawRectangles);
    XSync(x, False);
  }
  // The damage object goes with the window or with the connection.
  FrameCounter(const FrameCounter&) = delete;
  FrameCounter& operator=(const FrameCounter&) = delete;

  bool usable() const { return damage_ != 0; }
  int frames() const { return frames_; }

  // Counts what the window drew until now, so that a wait counts only later frames.
  void catch_up() {
    XSync(x_, False);
    while (XPending(x_)) take_event();
  }

  // Waits until `more` frames beyond those counted so far were drawn; false after `limit`.
  bool wait_for(int more, std::chrono::milliseconds limit) {
    const int goal = frames_ + more;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (frames_ < goal) {
      if (!XPending(x_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{ConnectionNumber(x_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        continue;
      }
      take_event();
    }
    return true;
  }

 private:
  void take_event() {
    XEvent event;
    XNextEvent(x_, &event);
    if (event.type != event_base_ + XDamageNotify) return;
    const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
    if (damage.area.x == 0 && damage.area.y == 0 && damage.area.width == damage.geometry.width &&
        damage.area.height == damage.geometry.height)
      ++frames_;
  }

  Display* x_;
  int event_base_ = 0;
  Damage damage_ = 0;
  int frames_ = 0;
};

// Pointer input to one window, in its own coordinates (XTEST).
class Pointer {
 public:
  Pointer(Display* x, Window window) : x_(x), window_(window) {}
  void move(int wx, int wy) {
    int rx = 0, ry = 0;
    Window child = None;
    XTranslateCoordinates(x_, window_, DefaultRootWindow(x_), wx, wy, &rx, &ry, &child);
    XTestFakeMotionEvent(x_, -1, rx, ry, CurrentTime);
    XFlush(x_);
  }
  void button(unsigned button, bool down) {
    XTestFakeButtonEvent(x_, button, down ? True : False, CurrentTime);
    XFlush(x_);
  }

 private:
  Display* x_;
  Window window_;
};

// A file's whole text; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A field of /proc/<pid>/status in megabytes ("VmHWM", "VmRSS").
inline std::optional<double> status_mb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stod(line.substr(field.size() + 1)) / 1024;
  return std::nullopt;
}

// A rule set that blocks every country of the built-in table: some 700,000 address ranges.
inline Blocklist every_country() {
  const auto table = builtin_country_table();
  std::set<std::string> codes;
  for (std::size_t i = 0; i < table->ipv4_ranges.size(); ++i) codes.emplace(table->ipv4_ranges.value(i).data(), 2);
  for (std::size_t i = 0; i < table->ipv6_ranges.size(); ++i) codes.emplace(table->ipv6_ranges.value(i).data(), 2);
  Blocklist blocklist;
  blocklist.countries.assign(codes.begin(), codes.end());
  return blocklist;
}

// This process in network and mount namespaces of its own (the programs it starts follow it),
// with a BPF file system of its own at /sys/fs/bpf; why not, or nothing.
inline std::optional<std::string> enter_private_namespaces() {
  if (auto entered = test::enter_private_namespaces(); !entered) return entered.error();
  if (::mount("bpf", "/sys/fs/bpf", "bpf", 0, nullptr) != 0) return "cannot mount a BPF file system";
  return std::nullopt;
}

// The elapsed_ms of each "apply ok" line of a wfp-diag.log.
inline std::vector<double> apply_times(const std::filesystem::path& log) {
  static const std::regex ok(R"(\[wfp\] apply ok, added=\d+ removed=\d+ elapsed_ms=(\d+))");
  std::vector<double> out;
  const std::string text = file_text(log);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ok); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1]));
  return out;
}

// The engine service as built, on a socket in `dir` with its state there and its application
// marks on `cgroup`, and in front of it the program as built, copied into `dir`/app (its data
// folder) and started with --hidden-test on `display`. The program is killed and the service
// stopped (SIGTERM, as its unit is) when the object goes.
class ProgramThroughService {
 public:
  ProgramThroughService(const std::filesystem::path& dir, const std::string& display)
      : dir_(dir), app_dir_(dir / "app"), env_(environment_with_display(display)) {
    std::filesystem::create_directories(app_dir_);
  }

  // False when the service does not listen within a minute.
  bool start_service(const std::filesystem::path& engine, const std::filesystem::path& cgroup) {
    std::vector<std::string> env = env_;
    env.push_back("ENGINE_LOG=" + (dir_ / "engine.log").string());
    service_.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ENGINE_LOG\"", engine.string(),
                                              "--socket=" + (dir_ / "engine.sock").string(),
                                              "--state-dir=" + (dir_ / "state").string(),
                                              "--cgroup=" + cgroup.string()},
                     std::move(env), SIGTERM);
    const auto listening = [&] { return file_text(dir_ / "engine.log").find("listening on") != std::string::npos; };
    const auto start = std::chrono::steady_clock::now();
    while (!listening() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return service_->pid() != 0 && listening();
  }

  // The program's data folder: its blocklist.json and config.json go there before it starts.
  const std::filesystem::path& app_dir() const { return app_dir_; }
  std::filesystem::path diag_log() const { return app_dir_ / "wfp-diag.log"; }

  // Started with `options` (by default hidden, as a test run).
  void start_program(const std::filesystem::path& program, std::vector<std::string> options = {"--hidden-test"}) {
    std::filesystem::copy_file(program, app_dir_ / "harrowmark");
    std::vector<std::string> env = env_;
    env.push_back("HARROWMARK_ENGINE_SOCKET=" + (dir_ / "engine.sock").string());
    env.push_back("XDG_STATE_HOME=" + (dir_ / "xdg-state").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "xdg-config").string());
    options.insert(options.begin(), (app_dir_ / "harrowmark").string());
    program_.emplace(std::move(options), std::move(env));
  }

  // Waits up to `limit` for `count` committed applies; their elapsed_ms, fewer when they did not come.
  std::vector<double> wait_for_applies(std::size_t count, std::chrono::seconds limit) const {
    std::vector<double> times = apply_times(diag_log());
    for (auto start = std::chrono::steady_clock::now(); times.size() < count && std::chrono::steady_clock::now() - start < limit;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      times = apply_times(diag_log());
    }
    return times;
  }

  // The applies the filter log tells of so far.
  struct ApplyCounts {
    std::size_t started = 0, ok = 0, failed = 0;
    bool operator==(const ApplyCounts&) const = default;
    bool settled() const { return started == ok + failed; }
  };
  ApplyCounts apply_counts() const {
    const std::string text = file_text(diag_log());
    const auto occurrences = [&](std::string_view line_part) {
      std::size_t count = 0;
      for (auto at = text.find(line_part); at != std::string::npos; at = text.find(line_part, at + 1)) ++count;
      return count;
    };
    return {occurrences("[wfp] apply start"), occurrences("[wfp] apply ok"), occurrences("[wfp] apply err")};
  }
  // Waits up to `limit` until at least `count` applies committed and none is under way, with no
  // apply begun or ended for `quiet`: what the program does at start (or after a change) is over.
  bool wait_until_settled(std::size_t count, std::chrono::seconds quiet, std::chrono::seconds limit) const {
    ApplyCounts counts = apply_counts();
    auto since = std::chrono::steady_clock::now();
    for (const auto start = since; std::chrono::steady_clock::now() - start < limit;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const ApplyCounts now = apply_counts();
      if (now != counts) {
        counts = now;
        since = std::chrono::steady_clock::now();
      } else if (counts.ok >= count && counts.settled() && std::chrono::steady_clock::now() - since >= quiet) {
        return true;
      }
    }
    return false;
  }

  pid_t service_pid() const { return service_ ? service_->pid() : 0; }
  pid_t program_pid() const { return program_ ? program_->pid() : 0; }

 private:
  std::filesystem::path dir_, app_dir_;
  std::vector<std::string> env_;
  // Declared in this order so that the program goes before the service.
  std::optional<ChildProcess> service_, program_;
};

// A TCP listener on `address` (IPv4, host order) that takes every connection made to it and
// closes it at once, so that a full backlog never holds up a probe.
class TcpListener {
 public:
  explicit TcpListener(std::uint32_t address = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      return;
    port_ = ntohs(at.sin_port);
  }
  ~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  void drain() const {
    for (int accepted; (accepted = ::accept(fd_, nullptr, nullptr)) >= 0;) ::close(accepted);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The exit status of `program` (a copy of bash) run in `cgroup` to open a TCP connection to
// 127.0.0.1:`port`: 0 when it connected, 1 when the connect failed, 126 when it could not
// join the cgroup.
inline int connect_from(const std::filesystem::path& program, const test::TestCgroup& cgroup, std::uint16_t port) {
  const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port);
  const std::string path = program.string();
  pid_t child = ::fork();
  if (child == 0) {
    if (!cgroup.add("0")) ::_exit(126);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const char* argv[] = {"bash", "-c", script.c_str(), nullptr};
    ::execv(path.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run of the CI's smoke kind (--benchmark_min_time below a second) measures briefly.
inline bool smoke_run(int argc, char** argv) {
  constexpr std::string_view flag = "--benchmark_min_time=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(flag)) return std::atof(argv[i] + flag.size()) < 1.0;
  }
  return false;
}

}  // namespace hm::bench
