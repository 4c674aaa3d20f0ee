// A member's attacks on what the engine service holds for all its users, for the end-to-end test
// of the service under its unit's limits. Each prints one line of what the service let it do and
// then holds what it made (its connections, sessions and filters) until it is killed, but
// "queue", which goes on until it is killed:
//   fill SOCKET SESSIONS EACH MORE SESSIONS dynamic sessions of EACH filters, then MORE adds
//                                  each in a transaction of its own: "committed C refused R
//                                  0xSTATUS" (the last refusal's)
//   enumerate SOCKET CONNECTIONS EACH
//                                  enumerations never read: "opened N"
//   app-id SOCKET PATH FILE        the app id of PATH asked for with a descriptor of FILE, as the
//                                  client never does it: "0xSTATUS"
//   paths SOCKET FOLDER COUNT EACH COUNT empty files made in FOLDER and their app ids asked:
//                                  "asked A"; a dynamic block of each in one commit: "one commit
//                                  0xSTATUS"; when refused, in commits of EACH until one is:
//                                  "held H 0xSTATUS" (the last commit's)
//   queue SOCKET CONNECTIONS MS    transactions on every connection at once, each held MS
//                                  milliseconds and then committed, again and again:
//                                  "queued" once every connection has its session
// Exits 2 on a wrong use or when the service cannot be reached.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../support/member_attacks.hpp"
#include "platform/engine_protocol.hpp"
#include "platform/linux/descriptor_passing.hpp"

namespace {

namespace ep = hm::engine_protocol;

[[noreturn]] void hold_until_killed(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
  for (;;) ::pause();
}

int fill(const char* socket, int sessions, std::size_t each, int more) {
  hm::WfpEngineClient client(socket);
  const int committed = hm::test::fill(client, sessions, each, false, 0);
  // The adds past it, in a session of its own.
  int refused = 0;
  std::uint32_t last = 0;
  hm::WfpSessionHandle s;
  std::uint32_t opened = client.engine_open(hm::WFP_AUTHN_WINNT, hm::worker_session(false), s);
  for (int i = 0; i < more; ++i) {
    std::uint32_t status = opened ? opened : client.transaction_begin(s);
    std::uint64_t id = 0;
    if (status == 0) {
      status = client.filter_add(s, hm::test::range_filter(sessions * each + i, false), id);
      status = status ? (client.transaction_abort(s), status) : client.transaction_commit(s);
    }
    if (status != 0) ++refused, last = status;
  }
  char line[64];
  std::snprintf(line, sizeof line, "committed %d refused %d 0x%08X", committed, refused, last);
  hold_until_killed(line);
}

int enumerate(const char* socket, int connections, int each) {
  hm::WfpEngineClient client(socket);
  char line[32];
  std::snprintf(line, sizeof line, "opened %d", hm::test::enumerate(client, connections, each));
  hold_until_killed(line);
}

// A connection to the service that asks app ids as the client would not: any path, with any
// descriptor beside it, and without following the paths (the client's follower is made for the
// few programs of a window, not for tens of thousands).
class AppIdLink {
 public:
  explicit AppIdLink(const char* socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket, sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          send(ep::request::Hello{}, -1) && read_message();
  }
  ~AppIdLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  AppIdLink(const AppIdLink&) = delete;
  AppIdLink& operator=(const AppIdLink&) = delete;
  bool ok() const { return ok_; }

  // The service's status for the app id of `path` asked with the file `file`; the id on success.
  std::optional<std::uint32_t> app_id(const std::string& path, const char* file, std::vector<std::uint8_t>& id) {
    const int passed = ::open(file, O_PATH | O_CLOEXEC);
    if (passed < 0) return std::nullopt;
    const bool sent = send(ep::request::AppIdOfFile{path}, passed);
    ::close(passed);
    const auto reply = sent ? read_message() : std::nullopt;
    const auto* answer = reply ? std::get_if<ep::reply::AppId>(&*reply) : nullptr;
    if (!answer) return std::nullopt;
    id = answer->app_id;
    return answer->status;
  }

 private:
  // Sends `request` with descriptor `passed` (-1: none) beside its first byte.
  bool send(const ep::Request& request, int passed) {
    std::string out;
    ep::encode(request, out);
    return hm::send_with_descriptor(fd_, out, passed) == static_cast<ssize_t>(out.size());
  }
  // The next frame's message, or nothing when the connection ends first or sends no message.
  std::optional<ep::ServiceMessage> read_message() {
    for (;;) {
      auto frame = ep::complete_frame(bytes_);
      if (!frame) return std::nullopt;
      if (*frame) {
        auto message = ep::decode_service_message(std::span(bytes_).subspan(4, **frame - 4));
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(**frame));
        return message ? std::optional(std::move(*message)) : std::nullopt;
      }
      std::uint8_t chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      bytes_.insert(bytes_.end(), chunk, chunk + n);
    }
  }

  int fd_;
  bool ok_ = false;
  std::vector<std::uint8_t> bytes_;
};

int app_id_with_other_file(const char* socket, const char* path, const char* file) {
  AppIdLink link(socket);
  std::vector<std::uint8_t> id;
  const auto status = link.ok() ? link.app_id(path, file, id) : std::nullopt;
  char line[32];
  if (status) std::snprintf(line, sizeof line, "0x%08X", *status);
  else std::snprintf(line, sizeof line, "no answer");
  hold_until_killed(line);
}

// Blocks of the programs of `app_ids` from `from` to `to` in one transaction of `s`: the status
// of the adds and the commit.
std::uint32_t block_programs(hm::WfpEngineClient& client, hm::WfpSessionHandle s,
                             const std::vector<std::vector<std::uint8_t>>& app_ids, std::size_t from, std::size_t to) {
  std::uint32_t status = client.transaction_begin(s);
  for (std::size_t i = from; i < to && status == 0; ++i) {
    hm::WfpFilter filter{hm::LAYER_ALE_AUTH_CONNECT_V4, hm::SUBLAYER_KEY, hm::PROVIDER_KEY, "program", "program",
                         0x2000, false, hm::WFP_ACTION_BLOCK, {hm::WfpAppIdEquals{app_ids[i]}}};
    std::uint64_t added = 0;
    if ((status = client.filter_add(s, filter, added)) != 0) client.transaction_abort(s);
  }
  return status ? status : client.transaction_commit(s);
}

int paths(const char* socket, const std::filesystem::path& folder, std::size_t count, std::size_t each) {
  hm::WfpEngineClient client(socket);
  AppIdLink link(socket);
  std::vector<std::vector<std::uint8_t>> app_ids;
  for (std::size_t i = 0; i < count && link.ok(); ++i) {
    const std::filesystem::path file = folder / std::to_string(i);
    std::ofstream{file};
    std::vector<std::uint8_t> id;
    if (link.app_id(file.native(), file.c_str(), id) == 0u) app_ids.push_back(std::move(id));
  }
  std::printf("asked %zu\n", app_ids.size());
  std::fflush(stdout);
  hm::WfpSessionHandle s;
  std::uint32_t status = client.engine_open(hm::WFP_AUTHN_WINNT, hm::worker_session(false), s);
  if (status == 0) {
    client.provider_add(s, hm::program_provider(false));
    client.sublayer_add(s, hm::program_sublayer(false));
    status = block_programs(client, s, app_ids, 0, app_ids.size());
  }
  std::printf("one commit 0x%08X\n", status);
  std::fflush(stdout);
  // What one commit could not take, taken in smaller ones until one is refused.
  std::size_t held = status == 0 ? app_ids.size() : 0;
  std::uint32_t last = status;
  while (held < app_ids.size()) {
    const std::size_t to = std::min(app_ids.size(), held + each);
    if ((last = block_programs(client, s, app_ids, held, to)) != 0) break;
    held = to;
  }
  char line[64];
  std::snprintf(line, sizeof line, "held %zu 0x%08X", held, last);
  hold_until_killed(line);
}

int queue(const char* socket, int connections, int hold_ms) {
  std::atomic<int> opened = 0;
  std::vector<std::jthread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&] {
      hm::WfpEngineClient client(socket);
      hm::WfpSessionHandle s;
      // A connection of B's that ended just before may not be counted out yet.
      while (client.engine_open(hm::WFP_AUTHN_WINNT, hm::worker_session(false), s) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      if (++opened == connections) std::printf("queued\n"), std::fflush(stdout);
      for (;;) {
        if (client.transaction_begin(s) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
          client.transaction_commit(s);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        }
      }
    });
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto number = [&](std::size_t i) { return std::stoi(args.at(i)); };
  try {
    if (args.size() == 5 && args[0] == "fill") return fill(argv[2], number(2), number(3), number(4));
    if (args.size() == 4 && args[0] == "enumerate") return enumerate(argv[2], number(2), number(3));
    if (args.size() == 4 && args[0] == "app-id") return app_id_with_other_file(argv[2], argv[3], argv[4]);
    if (args.size() == 5 && args[0] == "paths") return paths(argv[2], argv[3], number(3), number(4));
    if (args.size() == 4 && args[0] == "queue") return queue(argv[2], number(2), number(3));
  } catch (const std::exception&) {
  }
  std::fprintf(stderr, "usage: engine_member_attacks fill|enumerate|app-id|paths|queue SOCKET ...\n");
  return 2;
}
