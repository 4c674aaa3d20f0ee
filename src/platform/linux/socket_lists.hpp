#pragma once
// The kernel's lists of the TCP and UDP sockets of one network namespace, each socket with the
// inode by which its owner is found under /proc/*/fd.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hm {

enum class SocketList { Tcp4, Tcp6, Udp4, Udp6 };
inline constexpr std::array<SocketList, 4> ALL_SOCKET_LISTS = {SocketList::Tcp4, SocketList::Tcp6, SocketList::Udp4,
                                                               SocketList::Udp6};

inline bool is_v6_list(SocketList list) { return list == SocketList::Tcp6 || list == SocketList::Udp6; }
inline bool is_udp_list(SocketList list) { return list == SocketList::Udp4 || list == SocketList::Udp6; }

// One socket as the kernel lists it.
struct KernelSocket {
  std::array<std::uint8_t, 16> local{};  // network order; an IPv4 address fills the first four bytes
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t local_port = 0;  // host order
  std::uint16_t remote_port = 0;
  std::uint8_t state = 0;    // Linux numbering (include/net/tcp_states.h)
  std::uint64_t inode = 0;   // 0 for a socket no descriptor refers to (time-wait, handshake)

  bool operator==(const KernelSocket&) const = default;
};

// The four lists, indexed by `SocketList`.
using SocketListSet = std::array<std::vector<KernelSocket>, 4>;

class SocketLists {
 public:
  virtual ~SocketLists() = default;
  // Reads every list again into `lists`; `readable[list]` tells whether it could be read (a
  // list that could not is left empty).
  virtual void read(SocketListSet& lists, std::array<bool, 4>& readable) = 0;
};

// The text lists <net_dir>/{tcp,tcp6,udp,udp6}; <proc>/net is the namespace of the process,
// <proc>/thread-self/net that of the calling thread.
class ProcSocketLists final : public SocketLists {
 public:
  explicit ProcSocketLists(std::filesystem::path net_dir);
  void read(SocketListSet& lists, std::array<bool, 4>& readable) override;
  // One list into `sockets`; false when it cannot be read.
  bool read_list(SocketList list, std::vector<KernelSocket>& sockets);

 private:
  struct Text {
    std::optional<std::string> text;  // as last read; none after a failed reading
    std::vector<KernelSocket> sockets;  // parsed from it, so that an unchanged text costs no parsing
  };
  std::filesystem::path net_dir_;
  std::array<Text, 4> texts_;
  std::vector<char> read_buffer_;
};

// The lines of a socket list's text; lines that do not parse (the header among them) are skipped.
void parse_socket_list(std::string_view text, bool v6, std::vector<KernelSocket>& sockets);

}  // namespace hm
