/*
 * Reads packets that the kernel's netfilter log delivers over a netfilter netlink socket and turns
 * each one into an NflogPacket. open creates and binds the socket, then sends four configuration
 * messages in a fixed order: bind to the group, copy mode with a 128-byte range, queue threshold
 * 1, and timeout 0. Each is sent through configure, which waits for its matching ack before the
 * next goes out. Only after all four succeed is the eventfd made and the reader built, and its
 * constructor starts run on a thread of its own. run polls the socket and the eventfd, parses
 * every message in each datagram with parse_nflog_message, and hands the good ones to the
 * callback; the destructor writes the eventfd to end that loop.
 */
#include "platform/linux/nflog_reader.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace hm {

namespace {

// The text is copied into a std::string at once, so a later strerror call cannot change it.
std::string errno_text(int error) { return std::strerror(error); }

// Sends one configuration message for `group` and waits for its ack.
bool configure(int fd, std::uint16_t group, std::uint8_t family, std::uint16_t attr, const void* data,
               std::size_t size, std::uint32_t seq, std::string& error) {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer);
  // The subsystem goes in the high byte and the message kind in the low byte, which is how
  // nfnetlink splits the type.
  nlh->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = seq;
  auto* gen = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  gen->nfgen_family = family;
  gen->version = NFNETLINK_V0;
  // The group goes in res_id in network byte order; every call from open passes family AF_UNSPEC.
  gen->res_id = htons(group);
  mnl_attr_put(nlh, attr, size, data);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = "nflog send: " + errno_text(errno);
    return false;
  }
  // Replies are read from the same socket until an error message carrying this call's sequence
  // number turns up; any other message that arrives meanwhile, a logged packet included, is
  // skipped and not kept.
  while (true) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = "nflog receive: " + errno_text(errno);
      return false;
    }
    auto* msg = reinterpret_cast<const nlmsghdr*>(buffer);
    int left = static_cast<int>(got);
    for (; mnl_nlmsg_ok(msg, left); msg = mnl_nlmsg_next(msg, &left)) {
      if (msg->nlmsg_type != NLMSG_ERROR || msg->nlmsg_seq != seq) continue;
      // The kernel stores a negative errno in nlmsgerr::error, so negating it gives 0 for a plain
      // ack, or else a positive errno for strerror.
      int code = -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(msg))->error;
      if (code == 0) return true;
      error = "nflog group " + std::to_string(group) + ": " + errno_text(code);
      return false;
    }
  }
}

}  // namespace

bool parse_nflog_message(const void* header, std::size_t size, NflogPacket& out) {
  auto* nlh = static_cast<const nlmsghdr*>(header);
  // Requiring nlmsg_len to be no more than size keeps the attribute walk inside the bytes the
  // caller gave.
  if (size < sizeof(nlmsghdr) || nlh->nlmsg_len > size) return false;
  if (nlh->nlmsg_type != ((NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET)) return false;
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) return false;
  auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  // The table is indexed by attribute type. Types above NFULA_MAX are dropped, and when a type
  // repeats, the last one seen wins.
  const nlattr* attrs[NFULA_MAX + 1] = {};
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* attr, void* data) {
        auto** table = static_cast<const nlattr**>(data);
        int type = mnl_attr_get_type(attr);
        if (type >= 0 && type <= NFULA_MAX) table[type] = attr;
        return MNL_CB_OK;
      },
      attrs);
  // Addresses can only be read from a payload, so a message without one is rejected; the prefix
  // and the mark are optional.
  if (!attrs[NFULA_PAYLOAD]) return false;
  // out is cleared only here. A false return before this point leaves the caller's value as it
  // was, while one after it leaves the prefix and mark filled in.
  out = NflogPacket{};
  if (attrs[NFULA_PREFIX]) {
    auto* text = static_cast<const char*>(mnl_attr_get_payload(attrs[NFULA_PREFIX]));
    // strnlen stops at the prefix's terminating zero but never reads past the attribute's payload
    // length.
    out.prefix.assign(text, strnlen(text, mnl_attr_get_payload_len(attrs[NFULA_PREFIX])));
  }
  if (attrs[NFULA_MARK] && mnl_attr_get_payload_len(attrs[NFULA_MARK]) == 4)
    out.mark = ntohl(mnl_attr_get_u32(attrs[NFULA_MARK]));
  auto* packet = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attrs[NFULA_PAYLOAD]));
  std::size_t length = mnl_attr_get_payload_len(attrs[NFULA_PAYLOAD]);
  std::size_t transport = 0;
  if (gen->nfgen_family == AF_INET) {
    if (length < 20 || packet[0] >> 4 != 4) return false;
    // IHL counts 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20 bytes before the transport
    // header.
    transport = std::size_t{packet[0] & 0xFu} * 4;
    out.protocol = packet[9];
    // Bytes 12..15 of the IPv4 header hold the source and bytes 16..19 the destination; the source
    // is stored as local.
    std::memcpy(out.local.data(), packet + 12, 4);
    std::memcpy(out.remote.data(), packet + 16, 4);
  } else if (gen->nfgen_family == AF_INET6) {
    if (length < 40 || packet[0] >> 4 != 6) return false;
    out.v6 = true;
    transport = 40;
    out.protocol = packet[6];  // the next header; extension headers are not followed
    // Bytes 8..23 of the fixed IPv6 header hold the source and bytes 24..39 the destination.
    std::memcpy(out.local.data(), packet + 8, 16);
    std::memcpy(out.remote.data(), packet + 24, 16);
  } else {
    return false;
  }
  // Ports are read only when the first four transport bytes lie inside the copied payload; for
  // IPv4 with IHL 5 that needs a length of at least 24. The ports are big-endian, so bytes 0x01
  // 0xBB give 443.
  if ((out.protocol == IPPROTO_TCP || out.protocol == IPPROTO_UDP) && length >= transport + 4) {
    out.local_port = static_cast<std::uint16_t>(packet[transport] << 8 | packet[transport + 1]);
    out.remote_port = static_cast<std::uint16_t>(packet[transport + 2] << 8 | packet[transport + 3]);
  }
  return true;
}

std::expected<std::unique_ptr<NflogReader>, std::string> NflogReader::open(
    std::uint16_t group, std::function<void(const NflogPacket&)> on_packet) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return std::unexpected("nflog socket: " + errno_text(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  std::string error;
  // An nl_pid of 0 lets the kernel choose this socket's port id.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) error = "nflog bind: " + errno_text(errno);
  const std::uint8_t bind_cmd = NFULNL_CFG_CMD_BIND;
  nfulnl_msg_config_mode mode{};
  // 128 bytes covers an IPv4 header of up to 60 bytes, or IPv6's 40, plus the four port bytes.
  mode.copy_range = htonl(128);  // headers are all that is read
  mode.copy_mode = NFULNL_COPY_PACKET;
  const std::uint32_t one = htonl(1), zero = htonl(0);
  // Sequence numbers 1 to 4 let each ack be matched to its own message. The && chain stops at the
  // first failure, which leaves configure's text in error.
  if (error.empty() && configure(fd, group, AF_UNSPEC, NFULA_CFG_CMD, &bind_cmd, sizeof bind_cmd, 1, error) &&
      configure(fd, group, AF_UNSPEC, NFULA_CFG_MODE, &mode, sizeof mode, 2, error) &&
      configure(fd, group, AF_UNSPEC, NFULA_CFG_QTHRESH, &one, sizeof one, 3, error) &&
      configure(fd, group, AF_UNSPEC, NFULA_CFG_TIMEOUT, &zero, sizeof zero, 4, error)) {
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake >= 0) {
      try {
        // The constructor starts the thread, and std::thread throws system_error when it cannot.
        // In that case wake is closed here and fd is closed below, along with every other failure
        // path.
        return std::unique_ptr<NflogReader>(new NflogReader(fd, wake, std::move(on_packet)));
      } catch (const std::system_error& e) {
        close(wake);
        error = std::string("nflog thread: ") + e.what();
      }
    } else {
      error = "nflog eventfd: " + errno_text(errno);
    }
  }
  close(fd);
  return std::unexpected(error);
}

// thread_ is declared last, so it starts only after socket_, wake_ and on_packet_, which run
// reads, have been initialized.
NflogReader::NflogReader(int socket, int wake, std::function<void(const NflogPacket&)> on_packet)
    : socket_(socket), wake_(wake), on_packet_(std::move(on_packet)), thread_([this] { run(); }) {}

NflogReader::~NflogReader() {
  // Writing the eventfd makes run's poll report fds[1]. The join comes before the closes so that
  // run never polls a closed descriptor.
  const std::uint64_t one = 1;
  (void)write(wake_, &one, sizeof one);
  thread_.join();
  close(wake_);
  close(socket_);
}

void NflogReader::run() {
  // 64 KiB is enough for one datagram's batch of netlink messages.
  std::vector<char> buffer(std::size_t{1} << 16);
  pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is checked before the socket, so shutdown wins even when packets are still pending.
    if (fds[1].revents) return;
    // MSG_DONTWAIT keeps a readiness report that yields nothing from blocking the thread, where a
    // wake could no longer reach it.
    ssize_t got = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) continue;  // ENOBUFS: packets were lost while the reader was behind
    auto* nlh = reinterpret_cast<const nlmsghdr*>(buffer.data());
    int left = static_cast<int>(got);
    for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
      NflogPacket packet;
      // Each message is bounded by its own nlmsg_len, and the callback runs on this thread.
      if (parse_nflog_message(nlh, nlh->nlmsg_len, packet)) on_packet_(packet);
    }
  }
}

}  // namespace hm
