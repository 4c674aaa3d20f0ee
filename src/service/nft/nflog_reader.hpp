#pragma once
// Packets that nftables `log group N` rules report, read from NFLOG on a thread of its own.
// None is lost silently: the socket counts the packets its full buffer refused while the reader
// was behind, and the group numbers the packets it logs, so a gap in the numbers shows them too;
// the larger count is reported. The socket's count is read after every batch and while losses
// are unreported, so losses at the end of a burst are reported without waiting for a later packet.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace hm {

struct NflogPacket {
  std::string prefix;  // the rule's log prefix
  bool v6 = false;
  std::array<std::uint8_t, 16> local{};   // 4 bytes used for IPv4, network order
  std::array<std::uint8_t, 16> remote{};
  std::uint8_t protocol = 0;
  std::uint16_t local_port = 0;  // TCP and UDP only
  std::uint16_t remote_port = 0;
  std::uint32_t mark = 0;
  std::optional<std::uint32_t> sequence;  // the group's number of the packet, when it sends one
};

// Counts the packets a numbered stream skipped: each packet's number follows the one before.
class NflogGaps {
 public:
  // How many packets were lost before this one (0 for the first packet seen).
  std::uint64_t lost_before(std::uint32_t sequence);

 private:
  std::optional<std::uint32_t> next_;
};

class NflogReader {
 public:
  struct Handlers {
    std::function<void(const NflogPacket&)> packet;
    // How many packets were lost since the last report; at most one report a second.
    std::function<void(std::uint64_t)> lost;
  };
  // Binds NFLOG group `group` and calls the handlers on the reader's thread: `packet` for every
  // packet, each delivered at once (queue threshold 1, no timeout). Fails when another socket
  // holds the group.
  static std::expected<std::unique_ptr<NflogReader>, std::string> open(std::uint16_t group, Handlers handlers);
  ~NflogReader();  // returns once the thread has ended
  NflogReader(const NflogReader&) = delete;
  NflogReader& operator=(const NflogReader&) = delete;
  // Test hook: a receive buffer too small for a burst of packets.
  void shrink_receive_buffer(int bytes);

 private:
  NflogReader(int socket, int wake, Handlers handlers);
  void run();
  void report_lost(bool now);
  int socket_;
  int wake_;  // an eventfd that ends the thread
  Handlers handlers_;
  // Adds what the socket's count and the numbers' gaps say was lost since last looked.
  void count_lost();
  NflogGaps gaps_;
  std::uint64_t gap_lost_ = 0;         // every packet the numbers skipped
  std::uint32_t socket_drops_ = 0;     // the socket's count when last read
  std::uint64_t socket_lost_ = 0;      // every packet the socket refused since it was opened
  std::uint64_t counted_lost_ = 0;     // the larger of the two, when last counted
  std::uint64_t unreported_lost_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
  std::thread thread_;
};

// The packet fields of one NFLOG message (`nlmsghdr` with its payload), or false when it is
// not a logged packet.
bool parse_nflog_message(const void* nlh, std::size_t size, NflogPacket& out);

}  // namespace hm
