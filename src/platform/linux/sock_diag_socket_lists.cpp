#include "platform/linux/sock_diag_socket_lists.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hm {

namespace {

// Every TCP state the text lists show: 1 (established) to 12 (a request socket during the
// handshake). Later states (13: bound, not listening) are sockets the text lists leave out.
constexpr std::uint32_t LISTED_STATES = ((1u << 13) - 1) & ~1u;
// The kernel fills at most 32 KiB per part of a dump; room for that with its header.
constexpr std::size_t RECEIVE_BUFFER = 64 * 1024;
// The kernel answers at once; a reading that waits this long has gone wrong and adds nothing.
constexpr timeval RECEIVE_TIMEOUT{5, 0};

bool is_unsupported(int error) {
  return error == ENOENT || error == EOPNOTSUPP || error == EPROTONOSUPPORT || error == EAFNOSUPPORT ||
         error == EINVAL || error == EACCES || error == EPERM;
}

std::size_t index_of(SocketList list) { return static_cast<std::size_t>(list); }

}  // namespace

SockDiagSocketLists::SockDiagSocketLists(std::unique_ptr<ProcSocketLists> fallback)
    : buffer_(RECEIVE_BUFFER), fallback_(std::move(fallback)) {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd_ < 0) {
    fallen_back_.fill(true);
    return;
  }
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &RECEIVE_TIMEOUT, sizeof RECEIVE_TIMEOUT);
}

SockDiagSocketLists::~SockDiagSocketLists() {
  if (fd_ >= 0) ::close(fd_);
}

void SockDiagSocketLists::read(SocketListSet& lists, std::array<bool, 4>& readable) {
  for (auto& list : lists) list.clear();
  readable.fill(false);
  const auto dumped = [&](SocketList list, Dump result) {
    if (result == Dump::NotSupported) fallen_back_[index_of(list)] = true;
    readable[index_of(list)] = result == Dump::Done;
  };
  const bool tcp_dumped = dumps(SocketList::Tcp4) && dumps(SocketList::Tcp6);
  if (tcp_dumped && tcp_in_one_dump_) {
    const Dump result = dump_tcp(lists);
    if (result == Dump::NotSupported) {
      tcp_in_one_dump_ = false;
      lists[index_of(SocketList::Tcp4)].clear();
      lists[index_of(SocketList::Tcp6)].clear();
    } else {
      dumped(SocketList::Tcp4, result);
      dumped(SocketList::Tcp6, result);
    }
  }
  for (SocketList list : ALL_SOCKET_LISTS) {
    if (!dumps(list) || (tcp_dumped && tcp_in_one_dump_ && !is_udp_list(list))) continue;
    dumped(list, dump(list, lists));
  }
  for (SocketList list : ALL_SOCKET_LISTS) {
    if (dumps(list)) continue;
    readable[index_of(list)] = fallback_->read_list(list, lists[index_of(list)]);
  }
  for (SocketList list : ALL_SOCKET_LISTS)
    if (!readable[index_of(list)]) lists[index_of(list)].clear();
}

SockDiagSocketLists::Dump SockDiagSocketLists::dump_tcp(SocketListSet& lists) {
  // The older request of the interface: it asks for no family, so the kernel walks its
  // socket hash once for both (a request per family walks it for each).
  inet_diag_req request{};
  request.idiag_states = LISTED_STATES;
  return send(TCPDIAG_GETSOCK, request, false, lists);
}

SockDiagSocketLists::Dump SockDiagSocketLists::dump(SocketList list, SocketListSet& lists) {
  inet_diag_req_v2 request{};
  request.sdiag_family = is_v6_list(list) ? AF_INET6 : AF_INET;
  request.sdiag_protocol = is_udp_list(list) ? IPPROTO_UDP : IPPROTO_TCP;
  request.idiag_states = LISTED_STATES;
  return send(SOCK_DIAG_BY_FAMILY, request, is_udp_list(list), lists);
}

template <class Request>
SockDiagSocketLists::Dump SockDiagSocketLists::send(std::uint16_t type, const Request& request, bool udp,
                                                   SocketListSet& lists) {
  struct {
    nlmsghdr header;
    Request request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = type;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = ++seq_;
  message.request = request;
  return exchange(&message, sizeof message, udp, lists);
}

SockDiagSocketLists::Dump SockDiagSocketLists::exchange(const void* message, std::size_t size, bool udp,
                                                       SocketListSet& lists) {
  const auto* asked = static_cast<const nlmsghdr*>(message);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd_, message, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) break;
    if (errno == EINTR) continue;
    return is_unsupported(errno) ? Dump::NotSupported : Dump::Failed;
  }
  for (;;) {
    sockaddr_nl from{};
    iovec part{buffer_.data(), buffer_.size()};
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(fd_, &header, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 || (header.msg_flags & MSG_TRUNC) != 0) return Dump::Failed;
    // Only the kernel's answers to this request count: no other sender, no late answer to an
    // earlier one.
    if (from.nl_pid != 0) continue;
    // Signed, as the macros expect: a last message that claims more than is left ends the walk.
    auto length = static_cast<int>(received);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(nlh, length);
         nlh = NLMSG_NEXT(nlh, length)) {
      if (nlh->nlmsg_seq != seq_) continue;
      if (nlh->nlmsg_type == NLMSG_DONE) {
        int status = 0;
        if (nlh->nlmsg_len >= NLMSG_LENGTH(sizeof status)) std::memcpy(&status, NLMSG_DATA(nlh), sizeof status);
        return status < 0 ? Dump::Failed : Dump::Done;
      }
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof error)) return Dump::Failed;
        std::memcpy(&error, NLMSG_DATA(nlh), sizeof error);
        return is_unsupported(-error.error) ? Dump::NotSupported : Dump::Failed;
      }
      if (nlh->nlmsg_type != asked->nlmsg_type || nlh->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      inet_diag_msg row;
      std::memcpy(&row, NLMSG_DATA(nlh), sizeof row);
      if (row.idiag_family != AF_INET && row.idiag_family != AF_INET6) continue;
      const bool v6 = row.idiag_family == AF_INET6;
      const SocketList list =
          udp ? (v6 ? SocketList::Udp6 : SocketList::Udp4) : (v6 ? SocketList::Tcp6 : SocketList::Tcp4);
      KernelSocket& socket = lists[index_of(list)].emplace_back();
      const std::size_t address_bytes = v6 ? 16 : 4;
      std::memcpy(socket.local.data(), row.id.idiag_src, address_bytes);
      std::memcpy(socket.remote.data(), row.id.idiag_dst, address_bytes);
      socket.local_port = ntohs(row.id.idiag_sport);
      socket.remote_port = ntohs(row.id.idiag_dport);
      socket.state = row.idiag_state;
      socket.inode = row.idiag_inode;
    }
  }
}

}  // namespace hm
