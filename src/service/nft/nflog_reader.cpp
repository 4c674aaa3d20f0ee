/*
 * Opens a netfilter netlink socket, binds it to one NFLOG group with five acknowledged
 * configuration messages, and hands the socket and an eventfd to a reader whose constructor starts
 * its thread. The thread polls both descriptors, takes waiting datagrams a batch at a time, parses
 * each netlink message they hold and passes every parsed packet to the packet handler. Losses come
 * from two totals, the socket's drop count and gaps in the packets' numbers, and only the growth
 * of the larger is reported, at most once per interval. The destructor wakes the thread through
 * the eventfd, joins it, then closes both descriptors.
 */
#include "service/nft/nflog_reader.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/linux/errno_text.hpp"
#include "service/nft/netlink_buffer.hpp"

namespace hm {

namespace {

// The socket holds this much while the reader is behind: some 30,000 logged packets.
constexpr int RECEIVE_BUFFER_BYTES = 32 << 20;
// Datagrams taken per call, and the room of each (a logged packet's message is some 300 bytes).
constexpr std::size_t BATCH_SLOTS = 128;
// 128 slots of 4096 bytes make one 512 KiB buffer, allocated once when the thread starts.
constexpr std::size_t SLOT_BYTES = 4096;
// The least time between two loss reports unless one is forced; it also sets the poll timeout
// while losses wait.
constexpr std::chrono::seconds LOSS_REPORT_INTERVAL{1};

// Sends one configuration message for `group` and waits for its ack.
bool configure(int fd, std::uint16_t group, std::uint8_t family, std::uint16_t attr, const void* data,
               std::size_t size, std::uint32_t seq, std::string& error) {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer);
  // The subsystem sits in the high byte and the message type in the low byte; parse_nflog_message
  // checks packets against the same scheme.
  nlh->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = seq;
  auto* gen = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  gen->nfgen_family = family;
  gen->version = NFNETLINK_V0;
  // The group number travels in res_id, in network order.
  gen->res_id = htons(group);
  mnl_attr_put(nlh, attr, size, data);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = "nflog send: " + errno_text(errno);
    return false;
  }
  // Reads until the NLMSG_ERROR carrying this call's sequence number; any other message read
  // meanwhile is skipped.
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
      // The kernel puts a negative errno in the ack; 0 means success.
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
  if (size < sizeof(nlmsghdr) || nlh->nlmsg_len > size) return false;
  if (nlh->nlmsg_type != ((NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET)) return false;
  // The payload must have room for the nfgenmsg before it is read as one.
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) return false;
  auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  const nlattr* attrs[NFULA_MAX + 1] = {};
  // Attributes start after the nfgenmsg; types past NFULA_MAX are ignored, and a repeated type
  // keeps its last instance.
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* attr, void* data) {
        auto** table = static_cast<const nlattr**>(data);
        int type = mnl_attr_get_type(attr);
        if (type >= 0 && type <= NFULA_MAX) table[type] = attr;
        return MNL_CB_OK;
      },
      attrs);
  if (!attrs[NFULA_PAYLOAD]) return false;
  // Reset so no field of an earlier packet carries over.
  out = NflogPacket{};
  if (attrs[NFULA_PREFIX]) {
    auto* text = static_cast<const char*>(mnl_attr_get_payload(attrs[NFULA_PREFIX]));
    // The prefix may end in a NUL inside the attribute; strnlen keeps the string within the
    // payload.
    out.prefix.assign(text, strnlen(text, mnl_attr_get_payload_len(attrs[NFULA_PREFIX])));
  }
  // The mark and number count only with an exact 4-byte payload; otherwise `sequence` stays empty.
  if (attrs[NFULA_MARK] && mnl_attr_get_payload_len(attrs[NFULA_MARK]) == 4)
    out.mark = ntohl(mnl_attr_get_u32(attrs[NFULA_MARK]));
  if (attrs[NFULA_SEQ] && mnl_attr_get_payload_len(attrs[NFULA_SEQ]) == 4)
    out.sequence = ntohl(mnl_attr_get_u32(attrs[NFULA_SEQ]));
  auto* packet = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attrs[NFULA_PAYLOAD]));
  std::size_t length = mnl_attr_get_payload_len(attrs[NFULA_PAYLOAD]);
  std::size_t transport = 0;
  if (gen->nfgen_family == AF_INET) {
    // The header length is in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, so the ports
    // start at byte 20. The source is taken as local, the destination as remote.
    if (length < 20 || packet[0] >> 4 != 4) return false;
    transport = std::size_t{packet[0] & 0xFu} * 4;
    out.protocol = packet[9];
    std::memcpy(out.local.data(), packet + 12, 4);
    std::memcpy(out.remote.data(), packet + 16, 4);
  } else if (gen->nfgen_family == AF_INET6) {
    // The fixed IPv6 header is 40 bytes, with the next header at byte 6, source at 8, destination
    // at 24.
    if (length < 40 || packet[0] >> 4 != 6) return false;
    out.v6 = true;
    transport = 40;
    out.protocol = packet[6];  // the next header; extension headers are not followed
    std::memcpy(out.local.data(), packet + 8, 16);
    std::memcpy(out.remote.data(), packet + 24, 16);
  } else {
    return false;
  }
  // Ports are read big-endian, and only when the copied bytes reach them; otherwise both stay 0.
  if ((out.protocol == IPPROTO_TCP || out.protocol == IPPROTO_UDP) && length >= transport + 4) {
    out.local_port = static_cast<std::uint16_t>(packet[transport] << 8 | packet[transport + 1]);
    out.remote_port = static_cast<std::uint16_t>(packet[transport + 2] << 8 | packet[transport + 3]);
  }
  return true;
}

std::uint64_t NflogGaps::lost_before(std::uint32_t sequence) {
  std::uint64_t lost = 0;
  // Numbers run on past 2^32 - 1 to 0; one far behind the expected one came late, not after a gap.
  if (next_ && sequence - *next_ < 0x80000000u) lost = sequence - *next_;
  next_ = sequence + 1;
  return lost;
}

std::expected<std::unique_ptr<NflogReader>, std::string> NflogReader::open(std::uint16_t group, Handlers handlers) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return std::unexpected("nflog socket: " + errno_text(errno));
  // Room for a burst of some ten thousand packets while the reader is behind.
  size_receive_buffer(fd, RECEIVE_BUFFER_BYTES);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  std::string error;
  // A zero nl_pid lets the kernel pick the port id; after a failure here every configure call is
  // skipped.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) error = "nflog bind: " + errno_text(errno);
  const std::uint8_t bind_cmd = NFULNL_CFG_CMD_BIND;
  nfulnl_msg_config_mode mode{};
  // 128 bytes holds a 40-byte IPv6 header or an IPv4 header of up to 60 bytes, plus the four port
  // bytes.
  mode.copy_range = htonl(128);  // headers are all that is read
  mode.copy_mode = NFULNL_COPY_PACKET;
  const std::uint32_t one = htonl(1), zero = htonl(0);
  const std::uint16_t numbered = htons(NFULNL_CFG_F_SEQ);
  // The group is bound first; && stops at the first failed message, leaving its text in `error`.
  if (error.empty() && configure(fd, group, AF_UNSPEC, NFULA_CFG_CMD, &bind_cmd, sizeof bind_cmd, 1, error) &&
      configure(fd, group, AF_UNSPEC, NFULA_CFG_MODE, &mode, sizeof mode, 2, error) &&
      configure(fd, group, AF_UNSPEC, NFULA_CFG_QTHRESH, &one, sizeof one, 3, error) &&
      configure(fd, group, AF_UNSPEC, NFULA_CFG_TIMEOUT, &zero, sizeof zero, 4, error) &&
      configure(fd, group, AF_UNSPEC, NFULA_CFG_FLAGS, &numbered, sizeof numbered, 5, error)) {
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake >= 0) {
      // Thread creation can throw std::system_error; the socket is closed below on that path too.
      try {
        return std::unique_ptr<NflogReader>(new NflogReader(fd, wake, std::move(handlers)));
      } catch (const std::system_error& e) {
        close(wake);
        error = std::string("nflog thread: ") + e.what();
      }
    } else {
      error = "nflog eventfd: " + errno_text(errno);
    }
  }
  // Every failure reaches here, so the socket is closed exactly once.
  close(fd);
  return std::unexpected(error);
}

NflogReader::NflogReader(int socket, int wake, Handlers handlers)
    : socket_(socket), wake_(wake), handlers_(std::move(handlers)), thread_([this] { run(); }) {}

// The eventfd write makes poll return with fds[1] ready; the descriptors close only after the
// thread has ended.
NflogReader::~NflogReader() {
  const std::uint64_t one = 1;
  (void)write(wake_, &one, sizeof one);
  thread_.join();
  close(wake_);
  close(socket_);
}

void NflogReader::shrink_receive_buffer(int bytes) {
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void NflogReader::count_lost() {
  std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
  socklen_t size = sizeof memory;
  // The size check makes sure the kernel filled the drops element.
  if (getsockopt(socket_, SOL_SOCKET, SO_MEMINFO, memory.data(), &size) == 0 && size > SK_MEMINFO_DROPS * 4) {
    // The kernel's count is 32 bits and runs on past 2^32 - 1 to 0.
    socket_lost_ += memory[SK_MEMINFO_DROPS] - socket_drops_;
    socket_drops_ = memory[SK_MEMINFO_DROPS];
  }
  // Both totals may count the same losses, so the larger is taken and only its growth becomes
  // unreported: socket 50, gaps 30, counted 40 adds 10.
  const std::uint64_t lost = std::max(socket_lost_, gap_lost_);
  unreported_lost_ += lost - counted_lost_;
  counted_lost_ = lost;
}

void NflogReader::report_lost(bool now) {
  if (unreported_lost_ == 0) return;
  const auto at = std::chrono::steady_clock::now();
  if (!now && at - last_report_ < LOSS_REPORT_INTERVAL) return;
  if (handlers_.lost) handlers_.lost(unreported_lost_);
  unreported_lost_ = 0;
  last_report_ = at;
}

void NflogReader::run() {
  // Every waiting packet is taken in one call, a batch at a time.
  std::vector<char> buffer(BATCH_SLOTS * SLOT_BYTES);
  std::array<iovec, BATCH_SLOTS> slots{};
  std::array<mmsghdr, BATCH_SLOTS> messages{};
  for (std::size_t i = 0; i < BATCH_SLOTS; ++i) {
    slots[i] = iovec{buffer.data() + i * SLOT_BYTES, SLOT_BYTES};
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (true) {
    // -1 waits for ever when nothing waits to be reported; otherwise it waits until the interval
    // ends, plus 1 ms, never below 0: a report made 400 ms ago gives 601.
    int timeout = -1;
    if (unreported_lost_ != 0) {
      auto left = LOSS_REPORT_INTERVAL - (std::chrono::steady_clock::now() - last_report_);
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    }
    int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is checked before the socket, so packets still waiting are not read once the
    // destructor asks the thread to end.
    if (fds[1].revents) return;
    // A timeout means no packet came, so the losses left from a burst are reported now.
    if (ready == 0) {
      count_lost();
      report_lost(true);
      continue;
    }
    // ENOBUFS: the kernel dropped packets while the reader was behind; the socket's count, read
    // after each batch, says how many.
    int got = recvmmsg(socket_, messages.data(), BATCH_SLOTS, MSG_DONTWAIT, nullptr);
    for (int m = 0; m < got; ++m) {
      // One datagram may hold several netlink messages; the walk stays within that message's
      // msg_len.
      auto* nlh = reinterpret_cast<const nlmsghdr*>(slots[static_cast<std::size_t>(m)].iov_base);
      int left = static_cast<int>(messages[static_cast<std::size_t>(m)].msg_len);
      for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
        NflogPacket packet;
        if (!parse_nflog_message(nlh, nlh->nlmsg_len, packet)) continue;
        // Only numbered packets feed the gap count.
        if (packet.sequence) gap_lost_ += gaps_.lost_before(*packet.sequence);
        if (handlers_.packet) handlers_.packet(packet);
      }
    }
    count_lost();
    report_lost(false);
  }
}

}  // namespace hm
