#pragma once
// Packets that nftables `log group N` rules report, read from NFLOG on a thread of its own.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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
};

class NflogReader {
 public:
  // Binds NFLOG group `group` and calls `on_packet` on the reader's thread for every packet,
  // each delivered at once (queue threshold 1, no timeout). Fails when another socket holds
  // the group.
  static std::expected<std::unique_ptr<NflogReader>, std::string> open(
      std::uint16_t group, std::function<void(const NflogPacket&)> on_packet);
  ~NflogReader();  // returns once the thread has ended
  NflogReader(const NflogReader&) = delete;
  NflogReader& operator=(const NflogReader&) = delete;

 private:
  NflogReader(int socket, int wake, std::function<void(const NflogPacket&)> on_packet);
  void run();
  int socket_;
  int wake_;  // an eventfd that ends the thread
  std::function<void(const NflogPacket&)> on_packet_;
  std::thread thread_;
};

// The packet fields of one NFLOG message (`nlmsghdr` with its payload), or false when it is
// not a logged packet.
bool parse_nflog_message(const void* nlh, std::size_t size, NflogPacket& out);

}  // namespace hm
