// harrowmark-engine: the filtering engine as a system service. It runs as root and holds the
// nftables engine, the per-application socket marks, the drop reader and the engine's record;
// windows of the program reach it through its Unix socket, each session on a connection of its
// own. Lines for the journal go to the standard error stream.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "service/nft/app_marker.hpp"
#include "service/nft/wfp_engine_nft.hpp"
#include "service/engine_options.hpp"
#include "service/engine_server.hpp"

namespace hm {
namespace {

// Where the application marks are pinned while persistent filters need them after the service
// ends: the BPF file system systemd mounts at /sys/fs/bpf.
const std::filesystem::path MARK_PIN_FOLDER = "/sys/fs/bpf/harrowmark";
constexpr const char* RECORD_FILE = "nft-record";

std::mutex log_mutex;
void log_line(std::string_view line) {
  std::lock_guard lock(log_mutex);
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The cgroup-v2 mount point from /proc/mounts, if any.
std::optional<std::filesystem::path> cgroup2_root() {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, folder, type;
    if (fields >> device >> folder >> type && type == "cgroup2") return std::filesystem::path(folder);
  }
  return std::nullopt;
}

// The state folder, made when missing; it must be a folder of this user (not a link), and is
// kept to it alone.
std::expected<void, std::string> prepare_state_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot make " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  return {};
}

// The listening socket systemd's socket unit passed (sd_listen_fds' protocol: LISTEN_PID names
// this process, LISTEN_FDS counts descriptors from 3 on), if it passed one.
std::optional<int> passed_listener() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::strtol(pid, nullptr, 10) != ::getpid() || std::strtol(fds, nullptr, 10) != 1)
    return std::nullopt;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  constexpr int FIRST_PASSED_FD = 3;
  ::fcntl(FIRST_PASSED_FD, F_SETFD, FD_CLOEXEC);
  return FIRST_PASSED_FD;
}

int run(const EngineServiceOptions& options) {
  // Everything the service writes (the record, its pins' folder) is its own alone.
  ::umask(077);
  std::optional<gid_t> group;
  if (const struct group* found = ::getgrnam(options.group.c_str())) {
    group = found->gr_gid;
  } else {
    log_line("[engine] group " + options.group + " not found: only root may filter");
  }
  if (auto prepared = prepare_state_folder(options.state_dir); !prepared) {
    log_line("[engine] " + prepared.error());
    return 1;
  }

  // SIGTERM and SIGINT end the service through a descriptor the accept loop watches; every
  // thread started from here on has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int stop_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (stop_fd < 0) {
    log_line(std::string("[engine] signalfd: ") + std::strerror(errno));
    return 1;
  }

  // One set of bounds for the engine, the server and the sessions; one log, limited per user and
  // kind of line, for all of them.
  ServiceBounds bounds;
  if (options.filters) bounds.hold_filters(*options.filters);
  ServiceLog log(log_line, bounds.service.log_interval);
  WfpEngineNft::Setup setup;
  setup.bounds = bounds;
  setup.record_file = options.state_dir / RECORD_FILE;
  setup.diag = [&log](std::string_view kind, std::string_view line) { log.line(kind, std::string(line)); };
  setup.guard_persistent_table = !options.open_persistent_table;
  std::string marks;
  const auto cgroup = options.cgroup ? options.cgroup : cgroup2_root();
  if (!cgroup) {
    marks = "no application marks: no cgroup-v2 folder";
  } else if (auto marker = AppMarker::attach(*cgroup, MARK_PIN_FOLDER); !marker) {
    marks = "no application marks: " + marker.error();
  } else {
    setup.marker = std::move(*marker);
    marks = "application marks in cgroup " + cgroup->string();
  }
  if (cgroup) {
    if (auto owners = FlowOwners::attach(*cgroup); owners) setup.owners = std::move(*owners);
    else marks += "; drops name only programs with a rule: " + owners.error();
  }
  auto engine = WfpEngineNft::open(std::move(setup));
  if (!engine) {
    log_line("[engine] the kernel filter did not open: " + engine.error());
    return 1;
  }
  WfpEngineNft& nft = **engine;
  EngineHost host{nft, nft.record(),
                  [&nft](int fd, std::string_view path, pid_t owner, uid_t user, std::vector<std::uint8_t>& app_id) {
                    return nft.app_id_of_open_file(fd, path, owner, user, app_id);
                  },
                  log};
  host.session_user = [&nft](WfpSessionHandle session, uid_t user) { nft.set_session_user(session, user); };

  EngineServerSetup server_setup;
  server_setup.socket = options.socket;
  server_setup.group = group;
  server_setup.bounds = bounds;
  std::expected<std::unique_ptr<EngineServer>, std::string> server;
  if (const auto listener = passed_listener()) {
    server = EngineServer::adopt(host, server_setup, *listener);
  } else {
    server = EngineServer::listen(host, server_setup);
  }
  if (!server) {
    log_line("[engine] " + server.error());
    return 1;
  }
  log_line("[engine] listening on " + options.socket.string() + " for root" +
           (group ? " and the group " + options.group : std::string()) + "; record in " +
           options.state_dir.string() + "; " + marks);
  (*server)->run(stop_fd);
  log_line("[engine] stopping");
  server->reset();  // every session closed: their dynamic filters go
  engine->reset();
  return 0;
}

}  // namespace
}  // namespace hm

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = hm::parse_engine_service_options(args);
  if (!options) {
    std::fprintf(stderr,
                 "harrowmark-engine: %s\n"
                 "usage: harrowmark-engine [--socket=PATH] [--state-dir=DIR] [--cgroup=FOLDER] [--group=NAME]\n"
                 "                         [--filters=N] [--open-persistent-table]\n",
                 options.error().c_str());
    return 2;
  }
  return hm::run(*options);
}
