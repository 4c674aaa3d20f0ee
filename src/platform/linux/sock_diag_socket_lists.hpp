#pragma once
// The socket lists dumped in binary by the kernel's socket-diagnostics netlink interface
// (NETLINK_SOCK_DIAG): no text to print and parse, and the TCP sockets of both families in one
// walk of the kernel's socket hash. A list the kernel cannot dump this way (no netlink socket,
// the diagnostics module of its protocol missing, a security module that refuses) is read from
// the text lists instead, from then on.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/socket_lists.hpp"

namespace hm {

class SockDiagSocketLists final : public SocketLists {
 public:
  // The lists are those of the network namespace of the thread that makes the reader.
  explicit SockDiagSocketLists(std::unique_ptr<ProcSocketLists> fallback);
  ~SockDiagSocketLists() override;
  SockDiagSocketLists(const SockDiagSocketLists&) = delete;
  SockDiagSocketLists& operator=(const SockDiagSocketLists&) = delete;

  void read(SocketListSet& lists, std::array<bool, 4>& readable) override;
  // Whether the kernel still dumps `list` (false once it is read from the text lists).
  bool dumps(SocketList list) const { return !fallen_back_[static_cast<std::size_t>(list)]; }

 private:
  enum class Dump { Done, Failed, NotSupported };
  // Both TCP lists in one dump; NotSupported where the kernel has no such request.
  Dump dump_tcp(SocketListSet& lists);
  Dump dump(SocketList list, SocketListSet& lists);
  // Sends a dump request of `type` and adds the sockets of its answer to their lists.
  template <class Request>
  Dump send(std::uint16_t type, const Request& request, bool udp, SocketListSet& lists);
  Dump exchange(const void* message, std::size_t size, bool udp, SocketListSet& lists);

  int fd_ = -1;
  std::uint32_t seq_ = 0;
  bool tcp_in_one_dump_ = true;
  std::array<bool, 4> fallen_back_{};
  std::vector<char> buffer_;
  std::unique_ptr<ProcSocketLists> fallback_;
};

}  // namespace hm
