#pragma once
// The engine service's socket: accepts clients, tells from the peer's credentials whether each
// may filter (root, or a member of the service's group, counting the supplementary groups the
// peer's process held when it connected), and serves each on a thread of its own, its replies
// and events written by a second one, so one client that stalls holds up only itself.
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

namespace hm {

struct EngineServerSetup {
  std::filesystem::path socket;
  std::optional<gid_t> group;  // whose members may filter; none: root only
  std::size_t max_connections = 128;
  EngineSessionLimits limits;
};

// The peer of a connected Unix socket, from SO_PEERCRED and SO_PEERGROUPS.
std::expected<EnginePeer, std::string> engine_peer(int fd, std::optional<gid_t> group);

// Serves one connection on the calling thread until the client goes, sends something malformed,
// or `fd` is shut down; its engine session is closed then. The caller closes `fd`.
void serve_engine_connection(EngineHost& host, int fd, EnginePeer peer, const std::string& who,
                             const EngineSessionLimits& limits);

class EngineServer {
 public:
  // Listens at `setup.socket`, made 0660 root:group (0600 without a group). A socket file left
  // there is replaced unless a service still answers on it; anything else there is an error.
  static std::expected<std::unique_ptr<EngineServer>, std::string> listen(EngineHost& host, EngineServerSetup setup);
  ~EngineServer();  // ends every connection, waits for them, removes the socket file
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  // Accepts clients until `stop_fd` becomes readable.
  void run(int stop_fd);
  std::size_t connections();

 private:
  EngineServer(EngineHost& host, EngineServerSetup setup, int listener, ino_t socket_inode);
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void reap(bool all);

  EngineHost& host_;
  const EngineServerSetup setup_;
  int listener_;
  ino_t socket_inode_;
  std::uint64_t next_number_ = 1;
  std::mutex mutex_;
  std::list<Connection> connections_;
};

}  // namespace hm
