/*
 * Starts programs with posix_spawn after resolving their names to absolute paths along a
 * colon-separated search path, and reports how they ended. resolve caches each hit in found_ under
 * mutex_. SpawnSetup builds each spawn's attributes and file actions: an empty signal mask,
 * SIGPIPE at its default and standard input from /dev/null. start and start_watched return once
 * the child exists and leave a detached thread to reap it and call Ended, while run captures
 * standard output through a pipe and reaps the child inline. open_folder and open_url pass their
 * argument to xdg-open and turn a nonzero exit code into text for OpenFailed.
 */
#include "platform/linux/posix_process_launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/threads.hpp"

// environ is handed to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace hm {

namespace {

bool is_program_file(const std::string& path) {
  struct stat info {};
  // Only a regular file this process may execute qualifies, so a folder with its x bit set is
  // passed over.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string error_text(int error) { return std::generic_category().message(error); }

// posix_spawn's attribute and file-action objects, released together.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
    // The child starts with no blocked signals and with SIGPIPE at its default, whatever this
    // process has set for itself.
    sigset_t signals;
    // The empty set becomes the child's signal mask; after SIGPIPE is added, the same set lists
    // the signals reset to default. Both take effect only through the flags set below.
    sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(&attributes_, &signals);
    sigaddset(&signals, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes_, &signals);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // dup2 gives the child's copy no close-on-exec flag, so the pipe2 flag closes only the original
  // descriptor.
  void output_to(int fd) { ::posix_spawn_file_actions_adddup2(&actions_, fd, STDOUT_FILENO); }

  // The child's id, or the error text.
  std::expected<pid_t, std::string> spawn(const std::string& path, std::string_view program,
                                          const std::vector<std::string>& args) {
    // argv[0] is the name as given, not the resolved path; it is copied because posix_spawn takes
    // char*.
    std::string name(program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(name.data());
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int error = ::posix_spawn(&pid, path.c_str(), &actions_, &attributes_, argv.data(), environ);
    // posix_spawn returns its error number instead of setting errno.
    if (error != 0) return std::unexpected("cannot start " + path + ": " + error_text(error));
    return pid;
  }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

int wait_for(pid_t pid) {
  int status = 0;
  // Interrupted waits are retried. Any other failure leaves status at 0, which the callers read as
  // exit code 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

PosixProcessLauncher::PosixProcessLauncher(std::string search_path) : search_path_(std::move(search_path)) {}

std::expected<std::string, std::string> PosixProcessLauncher::resolve(std::string_view program) {
  // An absolute name is used as is, without the executable check and without caching.
  if (program.starts_with('/')) return std::string(program);
  // Empty names and relative paths containing a slash are refused, so nothing is looked up
  // relative to the current folder.
  if (program.empty() || program.find('/') != std::string_view::npos)
    return std::unexpected("not a program name: " + std::string(program));
  std::lock_guard lock(mutex_);
  // Only hits are cached; a miss searches again each time, and a cached path is not checked again.
  if (auto known = found_.find(program); known != found_.end()) return known->second;
  std::string_view rest = search_path_;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // For "/usr/bin::bin:/bin" the pieces are "/usr/bin", "", "bin" and "/bin"; the empty and
    // relative pieces are skipped.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (!folder.starts_with('/')) continue;
    std::string candidate(folder);
    // For example, the folder "/opt/x" and the program "tool" give "/opt/x/tool".
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += program;
    if (is_program_file(candidate)) {
      found_.emplace(program, candidate);
      return candidate;
    }
  }
  return std::unexpected(std::string(program) + " not found on the program search path");
}

std::expected<void, std::string> PosixProcessLauncher::start(std::string_view program,
                                                             const std::vector<std::string>& args) {
  // An empty Ended still gets a waiter thread, so the child is reaped.
  return start_watched(program, args, {});
}

std::expected<void, std::string> PosixProcessLauncher::start_watched(std::string_view program,
                                                                     const std::vector<std::string>& args,
                                                                     Ended ended) {
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());
  SpawnSetup setup;
  auto pid = setup.spawn(*path, program, args);
  if (!pid) return std::unexpected(pid.error());
  // The lambda holds copies of the pid, the path and the callback and no reference to the
  // launcher, so the thread may outlive it.
  start_detached_thread("child-process waiter", [child = *pid, path = *path, ended = std::move(ended)] {
    const int status = wait_for(child);
    if (!ended) return;
    if (WIFSIGNALED(status)) {
      ended(std::unexpected(path + " ended by signal " + std::to_string(WTERMSIG(status))));
    } else {
      ended(WEXITSTATUS(status));
    }
  });
  return {};
}

std::expected<ProgramRun, std::string> PosixProcessLauncher::run(std::string_view program,
                                                                 const std::vector<std::string>& args) {
  auto path = resolve(program);
  if (!path) return std::unexpected(path.error());
  int pipe_ends[2];
  // O_CLOEXEC keeps both ends out of other children spawned at the same time.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected("cannot make a pipe: " + error_text(errno));
  SpawnSetup setup;
  setup.output_to(pipe_ends[1]);
  auto pid = setup.spawn(*path, program, args);
  ::close(pipe_ends[1]);
  if (!pid) {
    ::close(pipe_ends[0]);
    return std::unexpected(pid.error());
  }
  ProgramRun result;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got > 0) {
      result.standard_output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_ends[0]);
  // The child is reaped only after its output is drained, so one that fills the pipe cannot block
  // forever waiting for the reader.
  int status = wait_for(*pid);
  if (WIFSIGNALED(status))
    return std::unexpected(*path + " ended by signal " + std::to_string(WTERMSIG(status)));
  result.exit_code = WEXITSTATUS(status);
  return result;
}

std::shared_ptr<ProcessLauncher> make_posix_process_launcher() {
  // PATH is taken as is; resolve skips its entries that are not absolute.
  const char* path = std::getenv("PATH");
  if (path != nullptr) return std::make_shared<PosixProcessLauncher>(path);
  // confstr's size includes the terminating zero, and 0 means it has no value, in which case the
  // fixed list is used.
  std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return std::make_shared<PosixProcessLauncher>("/usr/bin:/bin");
  std::string fallback(size, '\0');
  ::confstr(_CS_PATH, fallback.data(), size);
  fallback.pop_back();  // the terminating zero
  return std::make_shared<PosixProcessLauncher>(std::move(fallback));
}

namespace {

// xdg-open's exit codes, as its manual gives them, in words.
std::string xdg_open_failure(int exit_code) {
  switch (exit_code) {
    case 1: return "xdg-open refused its arguments";
    case 2: return "xdg-open found no such file or folder";
    case 3: return "xdg-open found no program to open it with";
    case 4: return "the program xdg-open chose failed to open it";
    case 5: return "xdg-open may not read it";
    default: return "xdg-open ended with exit code " + std::to_string(exit_code);
  }
}

// xdg-open runs until the program it chose has taken the folder or address over (or has
// ended), and says by its exit code when it found none.
std::expected<void, std::string> xdg_open(ProcessLauncher& launcher, const std::string& what, OpenFailed failed) {
  ProcessLauncher::Ended ended;
  // Without failed, ended stays empty and the waiter thread only reaps the child.
  if (failed)
    ended = [failed = std::move(failed)](std::expected<int, std::string> end) {
      if (!end) {
        failed(end.error());
      } else if (*end != 0) {
        failed(xdg_open_failure(*end));
      }
    };
  return launcher.start_watched("xdg-open", {what}, std::move(ended));
}

}  // namespace

std::expected<void, std::string> open_folder(ProcessLauncher& launcher, const std::filesystem::path& folder,
                                             OpenFailed failed) {
  return xdg_open(launcher, folder.string(), std::move(failed));
}

// The address is one argument of the desktop's opener; no shell reads it.
std::expected<void, std::string> open_url(ProcessLauncher& launcher, const std::string& url, OpenFailed failed) {
  return xdg_open(launcher, url, std::move(failed));
}

}  // namespace hm
