#include "platform/data_folder_claim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "core/threads.hpp"
#include "platform/linux/errno_text.hpp"
#include "platform/linux/freedesktop_notifier.hpp"

namespace hm {

namespace {

constexpr std::string_view SOCKET_NAME = "show-window.sock";
constexpr std::string_view SHOW_REQUEST = "show\n";
constexpr std::string_view SHOW_ANSWER = "ok\n";
// How often a start whose running program is not listening yet asks again.
constexpr std::chrono::milliseconds ASK_AGAIN{50};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The socket's address through the folder's descriptor: a folder path of any length fits, and a
// folder renamed meanwhile is still the one locked.
sockaddr_un socket_address(int folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + std::string(SOCKET_NAME);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool same_user(int socket_fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Waits at most `wait` for the socket to be readable.
bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Reads what the peer sends within `wait`, up to `limit` bytes or its end.
std::string receive(int fd, std::size_t limit, std::chrono::milliseconds wait) {
  std::string got;
  char buffer[16];
  while (got.size() < limit && readable_within(fd, wait)) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The listening socket, shared by the claim and its thread: destroying the claim shuts it down,
// which ends the thread's wait, and the last of the two closes it.
struct Listener {
  Fd socket;
  std::function<void()> show_window;
  std::chrono::milliseconds answer_wait;
};

// One asker at a time: each sends a few bytes at once, and one that does not is let go after the
// wait, so no asker keeps the window from the next for long.
void answer_askers(std::shared_ptr<Listener> listener) {
  while (true) {
    Fd asker(::accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!asker) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down with the claim
    }
    if (!same_user(asker.get())) continue;
    if (receive(asker.get(), SHOW_REQUEST.size(), listener->answer_wait) != SHOW_REQUEST) continue;
    listener->show_window();
    send_all(asker.get(), SHOW_ANSWER);
  }
}

class FolderLock final : public DataFolderClaim {
 public:
  FolderLock(Fd folder, std::shared_ptr<Listener> listener) : folder_(std::move(folder)), listener_(std::move(listener)) {}
  ~FolderLock() override {
    if (!listener_) return;
    // Nobody is to find this socket after the folder is let go.
    const sockaddr_un address = socket_address(folder_.get());
    ::unlink(address.sun_path);
    ::shutdown(listener_->socket.get(), SHUT_RDWR);
  }

 private:
  Fd folder_;  // holds the lock
  std::shared_ptr<Listener> listener_;
};

// Listens on the folder's socket for the rest of the claim; none when the folder takes no socket
// (read-only, or a file system without them): the program then runs unasked.
std::shared_ptr<Listener> listen_in(int folder_fd, std::function<void()> show_window,
                                    std::chrono::milliseconds answer_wait) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return nullptr;
  const sockaddr_un address = socket_address(folder_fd);
  // One left by a program that was killed; with the lock held, no program listens there.
  ::unlink(address.sun_path);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return nullptr;
  // The peer's user is checked at every connection; the file's mode keeps others from connecting
  // at all.
  ::chmod(address.sun_path, 0600);
  if (::listen(socket.get(), 8) != 0) return nullptr;
  auto listener = std::make_shared<Listener>(Listener{std::move(socket), std::move(show_window), answer_wait});
  start_detached_thread("show-window listener", answer_askers, listener);
  return listener;
}

struct Asked {
  bool shown = false;
  bool nobody_listening = false;  // nothing answers at the socket (yet, or any more)
  std::string reason;
};

Asked ask_to_show(int folder_fd, std::chrono::milliseconds wait) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return {false, false, "socket: " + errno_text(errno)};
  const sockaddr_un address = socket_address(folder_fd);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    const bool nobody = error == ENOENT || error == ECONNREFUSED;
    return {false, nobody, std::string(SOCKET_NAME) + ": " + errno_text(error)};
  }
  if (!same_user(socket.get())) return {false, false, std::string(SOCKET_NAME) + " belongs to another user"};
  send_all(socket.get(), SHOW_REQUEST);
  if (receive(socket.get(), SHOW_ANSWER.size(), wait) != SHOW_ANSWER)
    return {false, false, "it did not answer"};
  return {true, false, {}};
}

}  // namespace

std::expected<std::unique_ptr<DataFolderClaim>, ClaimRefused> claim_data_folder(
    const std::filesystem::path& folder, std::function<void()> show_window, std::chrono::milliseconds answer_wait) {
  Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return std::make_unique<FolderLock>(Fd(), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + answer_wait;
  while (true) {
    if (::flock(folder_fd.get(), LOCK_EX | LOCK_NB) == 0) {
      std::shared_ptr<Listener> listener = listen_in(folder_fd.get(), std::move(show_window), answer_wait);
      return std::make_unique<FolderLock>(std::move(folder_fd), std::move(listener));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::make_unique<FolderLock>(Fd(), nullptr);
    // Taken: the holder is asked. One that is still starting, or has just ended, is not listening;
    // it is asked again, and the folder tried again, until it is or the folder is free.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Asked asked = ask_to_show(folder_fd.get(), std::max(left, std::chrono::milliseconds(1)));
    if (asked.shown) return std::unexpected(ClaimRefused{true, {}});
    if (!asked.nobody_listening || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(ClaimRefused{false, std::move(asked.reason)});
    std::this_thread::sleep_for(ASK_AGAIN);
  }
}

void tell_start_refused(const std::string& title, const std::string& text) {
  if (std::unique_ptr<DesktopNotifier> notifier = make_freedesktop_notifier()) (void)notifier->show(title, text);
}

}  // namespace hm
