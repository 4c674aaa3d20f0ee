/*
 * Runs the engine service's Unix socket. listen or adopt builds an EngineServer around a listening
 * descriptor, run waits on a stop descriptor, an eventfd and the listener, and accept_one checks
 * each new peer's credentials and the per-user and service-wide connection limits before starting
 * a thread for it. That thread runs serve_engine_connection, which decodes frames into an
 * EngineSession while a second thread sends what the session's outbox holds. When a connection's
 * thread finishes, it sets its shared done flag and writes the eventfd; run then reaps it, joining
 * the thread and closing its descriptor. mutex_ guards the list of connections shared by these
 * threads.
 */
#include "service/engine_server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <vector>

namespace hm {

namespace ep = engine_protocol;

namespace {

// Each read grows the buffer by this many bytes (128 KiB) for recvmsg to fill, then trims it back
// to what arrived.
constexpr std::size_t READ_CHUNK = std::size_t{128} << 10;
// Descriptors a client may have sent ahead of the requests they belong to.
constexpr std::size_t MAX_PENDING_FDS = 4;
// How long a reply that ends a connection (access denied) may take to leave.
constexpr std::chrono::seconds FAREWELL_LIMIT{5};

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a peer that has gone into
// an error rather than a SIGPIPE. EINTR retries, and any other error returns false with bytes left
// unsent.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The path and its terminating NUL must both fit in sun_path, so a path exactly sizeof sun_path
// long is refused rather than stored without its NUL.
std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path)
    return std::unexpected("the socket path is empty or too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Reads what the client sent and the descriptors that came with it.
class ConnectionReader {
 public:
  // The reader does not own fd_, which its caller closes; it owns each received descriptor until
  // take_fd hands it out.
  explicit ConnectionReader(int fd) : fd_(fd) {}
  // Descriptors that arrived but were never taken by a request are closed here.
  ~ConnectionReader() {
    for (int fd : fds_) ::close(fd);
  }

  // Data means bytes arrived. Idle means nothing yet, from a timeout or an interrupted call, and
  // the caller loops. End means the peer closed or the socket failed.
  enum class Got { Data, Idle, End };
  // Waits up to `wait_ms` (-1: without limit) for more bytes.
  std::expected<Got, std::string> read(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready == 0) return Got::Idle;
    if (ready < 0) return errno == EINTR ? Got::Idle : Got::End;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + READ_CHUNK);
    // Room for MAX_PENDING_FDS (4) descriptors in one message; more make the kernel set
    // MSG_CTRUNC.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PENDING_FDS)];
    iovec io{buffer_.data() + had, READ_CHUNK};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive.
    const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    // Trims the grown buffer back to what arrived, also when recvmsg failed, so none of the unused
    // chunk counts as data.
    buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) return errno == EINTR || errno == EAGAIN ? Got::Idle : Got::End;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The descriptors are ints packed after the header: a cmsg_len of CMSG_LEN(8) carries 2
      // where int is 4 bytes.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds_.push_back(fd);
      }
    }
    // Descriptors of a truncated message are already queued, so the destructor still closes them.
    if (message.msg_flags & MSG_CTRUNC) return std::unexpected("more descriptors than a request may bring");
    // Descriptors pile up across reads until requests take them: a fifth one pending ends the
    // connection.
    if (fds_.size() > MAX_PENDING_FDS) return std::unexpected("descriptors piling up");
    // A read of zero bytes is the peer's orderly close.
    return n == 0 ? Got::End : Got::Data;
  }

  // The next whole frame's payload, if one is there.
  std::expected<std::optional<std::span<const std::uint8_t>>, std::string> next_frame() {
    // complete_frame gives an error, no size while the frame is incomplete, or the whole frame's
    // size including its 4-byte header. The payload returned views buffer_ and stays valid only
    // until the next read or compact.
    auto size = ep::complete_frame(std::span(buffer_).subspan(pos_));
    if (!size) return std::unexpected(size.error());
    if (!*size) return std::optional<std::span<const std::uint8_t>>();
    auto frame = std::span<const std::uint8_t>(buffer_).subspan(pos_ + 4, **size - 4);
    pos_ += **size;
    return std::optional(frame);
  }
  // Forgets the frames taken; a buffer grown for a large frame is given back once it is read.
  void compact() {
    // Drops the frames already taken, keeping a partly received frame at the front.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    // A buffer left empty with more than twice READ_CHUNK (256 KiB) reserved is swapped for a
    // fresh one, so one large frame does not keep its memory for the connection's life.
    if (buffer_.empty() && buffer_.capacity() > 2 * READ_CHUNK) ep::ReadBuffer().swap(buffer_);
  }
  // Whether part of a frame is there.
  bool in_frame() const { return buffer_.size() > pos_; }
  // Hands the oldest pending descriptor to the caller, who then owns it; gives -1 when none is
  // pending.
  int take_fd() {
    if (fds_.empty()) return -1;
    const int fd = fds_.front();
    fds_.pop_front();
    return fd;
  }

 private:
  int fd_;
  ep::ReadBuffer buffer_;
  std::size_t pos_ = 0;
  std::deque<int> fds_;
};

}  // namespace

// SO_PEERCRED gives the pid, uid and primary gid the peer had when it connected. Root may filter.
// Others may only when a group is set and it is their primary group or one of their supplementary
// groups; with no group, only root may. The scope field starts at 0.
std::expected<EnginePeer, std::string> engine_peer(int fd, std::optional<gid_t> group) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return std::unexpected(std::string("no peer credentials: ") + std::strerror(errno));
  EnginePeer peer{cred.pid, cred.uid, cred.uid == 0, 0};
  if (!peer.may_filter && group) {
    peer.may_filter = cred.gid == *group;
    // The supplementary groups the peer's process held when it connected, as the socket file's
    // permissions saw them.
    std::vector<gid_t> groups(64);
    // The first try has room for 64 groups. When they do not fit, the call fails with ERANGE and
    // sets bytes to the size needed, and the second try uses that.
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    int got = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes);
    if (got != 0 && errno == ERANGE) {
      groups.resize(bytes / sizeof(gid_t));
      got = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes);
    }
    if (got != 0) return std::unexpected(std::string("no peer groups: ") + std::strerror(errno));
    // Trims to the groups actually written.
    groups.resize(bytes / sizeof(gid_t));
    peer.may_filter = peer.may_filter || std::ranges::find(groups, *group) != groups.end();
  }
  return peer;
}

// Runs on the connection's own thread. The reader loop here decodes frames and passes them to
// session.handle, while the writer thread started below sends the session's outbox, so a slow
// client stalls only its own writer. Before returning, it shuts the socket down, closes the outbox
// and joins the writer; the session's destructor then closes the engine session.
void serve_engine_connection(EngineHost& host, int fd, EnginePeer peer, const std::string& who,
                             const ServiceBounds& bounds) {
  using Clock = std::chrono::steady_clock;
  // What the engine tells of this client's requests is the client's user's.
  const ServiceLog::Serving serving(peer.uid);
  auto ended = [&](std::string_view kind, std::string line) { host.log.line(peer.uid, kind, std::move(line)); };
  EngineSession session(host, peer, who, bounds, fd);
  // The writer thread's body: next_frame blocks until there is a frame, a finish with nothing
  // queued, or a close.
  auto write = [&] {
    while (auto frame = session.outbox().next_frame()) {
      if (!send_all(fd, *frame)) {
        // The reader may wait for room that never comes now.
        session.outbox().close();
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
    }
    // Signalled however the loop ended, so a farewell's wait_writer_ended returns as soon as the
    // writer has stopped.
    session.outbox().writer_ended();
  };
  std::thread writer;
  try {
    // Without a writer thread nothing could be sent, so the connection is shut down before any
    // request is read.
    writer = std::thread(write);
  } catch (const std::system_error& e) {
    ended("thread", fmt::format("[engine] {}: no thread for its replies ({}); closed", who, e.what()));
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  ConnectionReader reader(fd);
  std::string malformed;
  bool farewell = false;
  // The greeting limit counts from here, when this thread began serving the connection.
  const Clock::time_point came = Clock::now();
  Clock::time_point waiting_since = came;  // for the client's next bytes
  for (bool going = true; going;) {
    const Clock::time_point now = Clock::now();
    // Aborts a transaction past its deadline on every turn of the loop, so a silent client's
    // transaction still ends on time.
    session.check_transaction(now);
    // The client may be quiet while greeted and between frames; a transaction still ends on time.
    std::optional<std::chrono::milliseconds> wait = session.transaction_left(now);
    // Narrows the poll wait to what is left of `limit` since `from`, and says whether any is left.
    // ceil rounds up, so 0.4 ms left is a 1 ms wait rather than 0. With a greeting limit of 2000
    // ms and 1500 ms gone, the wait becomes at most 500 ms.
    auto within = [&](std::chrono::milliseconds limit, Clock::time_point from) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(from + limit - now);
      wait = std::min(wait.value_or(left), left);
      return left.count() > 0;
    };
    if (!session.greeted() && !within(bounds.connection.greeting, came)) {
      ended("greeting",
            fmt::format("[engine] {}: no greeting within {} ms; closed", who, bounds.connection.greeting.count()));
      break;
    }
    // The stall limit applies only while part of a frame is buffered, counted from the last batch
    // of frames handled.
    if (reader.in_frame() && !within(bounds.connection.frame_stall, waiting_since)) {
      ended("stall", fmt::format("[engine] {}: a frame begun and not ended within {} ms; closed", who,
                                 bounds.connection.frame_stall.count()));
      break;
    }
    // A wait of 0 polls once without blocking. Longer waits are capped at 60 000 ms, and no
    // deadline at all waits without limit.
    auto got = reader.read(wait ? static_cast<int>(std::min<std::int64_t>(wait->count(), 60'000)) : -1);
    if (!got) {
      malformed = got.error();
      break;
    }
    // Idle loops back to check the deadlines again.
    if (*got == ConnectionReader::Got::Idle) continue;
    if (*got == ConnectionReader::Got::End) break;
    // Handles every whole frame already buffered before compacting, because each frame is a view
    // into the reader's buffer.
    while (going) {
      auto frame = reader.next_frame();
      if (!frame) {
        malformed = frame.error();
        going = false;
        break;
      }
      if (!*frame) break;
      auto request = ep::decode_request(**frame);
      if (!request) {
        malformed = request.error();
        going = false;
        break;
      }
      // Only an AppIdOfFile request takes a descriptor, the oldest pending one. A descriptor sent
      // with any other request stays pending and counts toward MAX_PENDING_FDS.
      const int request_fd = ep::type_of(*request) == ep::RequestType::AppIdOfFile ? reader.take_fd() : -1;
      // handle owns request_fd from here and closes it whatever the outcome.
      auto next = session.handle(std::move(*request), request_fd);
      if (!next) {
        malformed = next.error();
        going = false;
      } else if (*next == EngineSession::Next::End) {
        farewell = true;
        going = false;
      } else if (*next == EngineSession::Next::Gone) {
        going = false;
      }
    }
    // Compacting only here keeps earlier frames' views valid while the inner loop runs.
    reader.compact();
    waiting_since = Clock::now();
  }
  if (!malformed.empty()) ended("malformed", fmt::format("[engine] {}: malformed request ({}); closed", who, malformed));
  // finish lets the writer send what is queued and then stop. The wait is bounded by
  // FAREWELL_LIMIT, 5 seconds, so a client that reads nothing cannot hold the thread.
  if (farewell) {
    session.outbox().finish();
    session.outbox().wait_writer_ended(FAREWELL_LIMIT);
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above ends a send blocked in the writer, and closing the outbox ends a next_frame
  // wait, so the join below returns.
  session.outbox().close();
  writer.join();
}

// ended_fd_ is a non-blocking eventfd; the destructor closes it only when it was made.
EngineServer::EngineServer(EngineHost& host, EngineServerSetup setup, int listener, std::optional<ino_t> socket_inode)
    : host_(host),
      setup_(std::move(setup)),
      listener_(listener),
      socket_inode_(socket_inode),
      ended_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// No inode is recorded, so the destructor leaves the socket file alone.
std::unique_ptr<EngineServer> EngineServer::adopt(EngineHost& host, EngineServerSetup setup, int listener) {
  return std::unique_ptr<EngineServer>(new EngineServer(host, std::move(setup), listener, std::nullopt));
}
// Checks the path length, makes the parent folder if missing, and replaces a stale socket file. It
// then binds under a narrow umask, gives the group access, listens, and records the file's inode
// for the destructor.
std::expected<std::unique_ptr<EngineServer>, std::string> EngineServer::listen(EngineHost& host,
                                                                               EngineServerSetup setup) {
  auto address = socket_address(setup.socket);
  if (!address) return std::unexpected(address.error());
  const std::string path = setup.socket.native();
  // chmod follows a successful mkdir because the umask may have narrowed the mode; an existing
  // folder is left as it is.
  if (::mkdir(setup.socket.parent_path().c_str(), 0755) == 0) ::chmod(setup.socket.parent_path().c_str(), 0755);
  struct stat st {};
  // An existing socket file is tested by connecting. An answer means a live service; no answer
  // means a leftover file, which is removed so bind can reuse the path.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(path + " exists and is not a socket");
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    if (probe >= 0) ::close(probe);
    if (answered) return std::unexpected("another engine service listens on " + path);
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Made for the owner alone; opened to the group once its owner and mode are set.
  const mode_t mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  // Kept before umask runs so the failure message reports bind's own error.
  const int bind_error = errno;
  ::umask(mask);
  // Closes the new socket and builds the message from errno as it stands when called.
  auto fail = [&](std::string what) {
    ::close(fd);
    return std::unexpected(what + " " + path + ": " + std::strerror(errno));
  };
  if (bound != 0) {
    errno = bind_error;
    return fail("bind");
  }
  // With a group, the file goes to the effective uid and that group with mode 0660; without one it
  // stays 0600.
  if (setup.group && (::chown(path.c_str(), ::geteuid(), *setup.group) != 0 || ::chmod(path.c_str(), 0660) != 0))
    return fail("cannot give the group access to");
  // Up to 64 connections may wait in the backlog.
  if (::listen(fd, 64) != 0) return fail("listen");
  // The inode identifies this exact file, so the destructor does not remove a different one put at
  // the path later.
  if (::stat(path.c_str(), &st) != 0) return fail("stat");
  return std::unique_ptr<EngineServer>(new EngineServer(host, std::move(setup), fd, st.st_ino));
}

// Closes the listener first so nothing is accepted during teardown, and removes the socket file
// only if its inode still matches. It then shuts down every connection's socket so its reader loop
// ends, and joins them all.
EngineServer::~EngineServer() {
  ::close(listener_);
  struct stat st {};
  if (socket_inode_ && ::lstat(setup_.socket.c_str(), &st) == 0 && st.st_ino == *socket_inode_)
    ::unlink(setup_.socket.c_str());
  {
    std::lock_guard lock(mutex_);
    for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
  }
  reap(true);
  if (ended_fd_ >= 0) ::close(ended_fd_);
}

// Moves the finished connections (all of them when `all`) out of the list under the lock, then
// joins their threads and closes their descriptors outside it, so a join does not hold up
// accepting and counting. Each descriptor is closed only after its join, so its number cannot be
// reused while the thread still uses it.
void EngineServer::reap(bool all) {
  std::list<Connection> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (all || *it->done) ended.splice(ended.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& c : ended) {
    c.thread.join();
    ::close(c.fd);
  }
}

// Counts only connections whose thread has not set done, so one finished but not yet reaped frees
// its place.
std::size_t EngineServer::connections() {
  std::lock_guard lock(mutex_);
  return std::ranges::count_if(connections_, [](const Connection& c) { return !*c.done; });
}

std::size_t EngineServer::connections_of(uid_t uid) {
  std::lock_guard lock(mutex_);
  return std::ranges::count_if(connections_, [&](const Connection& c) { return c.uid == uid && !*c.done; });
}

// Each wake also flushes the log, so the poll timeout follows the log's interval, capped at 60
// seconds.
void EngineServer::run(int stop_fd) {
  // Out of descriptors (or memory), the pending connection stays in the backlog, the listener
  // stays readable, and accepting again at once would only spin: the loop waits for a connection
  // to end, or a second, before it tries again.
  bool starved = false;
  while (true) {
    // When starved, only the first two are polled, so the still-readable listener cannot wake the
    // loop; the timeout is then one second.
    pollfd fds[3] = {{stop_fd, POLLIN, 0}, {ended_fd_, POLLIN, 0}, {listener_, POLLIN, 0}};
    const auto interval = host_.log.interval().count();
    const int timeout = starved ? 1000 : static_cast<int>(std::min<std::int64_t>(interval, 60'000));
    const int ready = ::poll(fds, starved ? 2 : 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      host_.log.line(ServiceLog::NO_USER, "poll", fmt::format("[engine] poll failed: {}", std::strerror(errno)));
      return;
    }
    host_.log.flush(std::chrono::steady_clock::now());
    // A stop request wins over everything else that is ready.
    if (fds[0].revents) return;
    if (fds[1].revents) {
      // Reading the eventfd resets its counter, however many connections ended.
      std::uint64_t count;
      (void)!::read(ended_fd_, &count, sizeof count);
      reap(false);
      starved = false;
    }
    // A poll that timed out ends starvation: the second has passed.
    if (ready == 0) starved = false;
    if (starved || !fds[2].revents) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Other accept failures just loop.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        starved = true;
        host_.log.line(ServiceLog::NO_USER, "accept",
                       fmt::format("[engine] cannot accept a connection: {}", std::strerror(errno)),
                       std::chrono::steady_clock::now());
      }
      continue;
    }
    // Reaping first keeps finished connections out of the limits checked next.
    reap(false);
    accept_one(fd);
  }
}

// Checks in turn the peer's credentials, the user's connection limit and the service's; each
// refusal is logged and closes fd. A peer that may not filter is still served, so it hears access
// denied after its greeting.
void EngineServer::accept_one(int fd) {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t number = next_number_++;
  auto peer = engine_peer(fd, setup_.group);
  if (!peer) {
    host_.log.line(ServiceLog::NO_USER, "peer", fmt::format("[engine] connection {}: {}; closed", number, peer.error()),
                   now);
    ::close(fd);
    return;
  }
  const std::string who = fmt::format("connection {} (pid {}, uid {})", number, peer->pid, peer->uid);
  // Root is exempt. With a user limit of 4 and 4 open, the fifth is refused.
  if (peer->uid != 0 && connections_of(peer->uid) >= setup_.bounds.user.connections) {
    host_.log.line(peer->uid, "limit",
                   fmt::format("[engine] {}: the user has {} connections open already; refused", who,
                               setup_.bounds.user.connections),
                   now);
    ::close(fd);
    return;
  }
  // Root's connections are left out of the service-wide count. With 10 open, 2 of them root's, and
  // a limit of 8, a user's new one is refused.
  if (peer->uid != 0 && connections() - connections_of(0) >= setup_.bounds.service.connections) {
    host_.log.line(peer->uid, "service limit",
                   fmt::format("[engine] {}: the service has {} connections of its users but root open already; "
                               "refused",
                               who, setup_.bounds.service.connections),
                   now);
    ::close(fd);
    return;
  }
  if (!peer->may_filter)
    host_.log.line(peer->uid, "denied", fmt::format("[engine] {}: neither root nor in the group; access denied", who),
                   now);
  // The scope is held for the connection's life and released when its thread ends or fails to
  // start.
  peer->scope = scopes_.hold(peer_process(fd, peer->pid, peer->uid));
  // Held while the thread starts, so a failure can pop this entry, which is still the last.
  std::lock_guard lock(mutex_);
  Connection& c = connections_.emplace_back();
  c.fd = fd;
  c.uid = peer->uid;
  try {
    // The thread copies what it needs, the done flag by its shared pointer, rather than referring
    // to the list entry.
    c.thread = std::thread([this, fd, peer = *peer, who, done = c.done] {
      serve_engine_connection(host_, fd, peer, who, setup_.bounds);
      scopes_.release(peer.scope);
      *done = true;
      // done is set before this write, so the reap the write wakes sees it.
      const std::uint64_t one = 1;
      (void)!::write(ended_fd_, &one, sizeof one);
    });
  } catch (const std::system_error& e) {
    host_.log.line(peer->uid, "thread", fmt::format("[engine] {}: no thread for it ({}); closed", who, e.what()), now);
    scopes_.release(peer->scope);
    ::close(fd);
    connections_.pop_back();
  }
}

}  // namespace hm
