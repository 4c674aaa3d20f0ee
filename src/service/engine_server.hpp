#pragma once
// The engine service's socket: accepts clients, tells from the peer's credentials whether each
// may filter (root, or a member of the service's group, counting the supplementary groups the
// peer's process held when it connected), and serves each on a thread of its own, its replies
// and events written by a second one, so one client that stalls holds up only itself. Each user
// but root has a limit of connections, and so have all of them together, so no user can take the
// service from the others; root always gets in.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/engine_session.hpp"
#include "service/process_scopes.hpp"
#include "service/service_bounds.hpp"

namespace hm {

struct EngineServerSetup {
  std::filesystem::path socket;
  std::optional<gid_t> group;  // whose members may filter; none: root only
  ServiceBounds bounds;
};

// The peer of a connected Unix socket, from SO_PEERCRED and SO_PEERGROUPS; its scope is left
// for the caller to give.
std::expected<EnginePeer, std::string> engine_peer(int fd, std::optional<gid_t> group);

// Serves one connection on the calling thread until the client goes, sends something malformed,
// stalls (no greeting, or a frame begun and not ended, within the limits), or `fd` is shut down;
// its engine session is closed then, and why it ended is logged. The caller closes `fd`.
void serve_engine_connection(EngineHost& host, int fd, EnginePeer peer, const std::string& who,
                             const ServiceBounds& bounds);

class EngineServer {
 public:
  // Listens at `setup.socket`, made 0660 root:group (0600 without a group), in a folder made
  // 0755 when missing, whatever the umask (the socket itself says who may connect). A socket
  // file left there is replaced unless a service still answers on it; anything else there is an
  // error.
  static std::expected<std::unique_ptr<EngineServer>, std::string> listen(EngineHost& host, EngineServerSetup setup);
  // Serves on a listening socket made by another (systemd's socket unit), which it closes.
  static std::unique_ptr<EngineServer> adopt(EngineHost& host, EngineServerSetup setup, int listener);
  ~EngineServer();  // ends every connection, waits for them, removes a socket file it made
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  // Accepts clients until `stop_fd` becomes readable.
  void run(int stop_fd);
  std::size_t connections();
  // Of the user's connections still open.
  std::size_t connections_of(uid_t uid);
  std::size_t scopes_held() { return scopes_.held(); }

 private:
  EngineServer(EngineHost& host, EngineServerSetup setup, int listener, std::optional<ino_t> socket_inode);
  struct Connection {
    int fd = -1;
    uid_t uid = 0;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void reap(bool all);
  void accept_one(int fd);

  EngineHost& host_;
  const EngineServerSetup setup_;
  int listener_;
  std::optional<ino_t> socket_inode_;  // of the socket file it made
  int ended_fd_;                        // an eventfd: a connection ended
  std::uint64_t next_number_ = 1;
  ProcessScopes scopes_;
  std::mutex mutex_;
  std::list<Connection> connections_;
};

}  // namespace hm
