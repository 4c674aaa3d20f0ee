/*
 * Sends a byte buffer on a socket with sendmsg. When a non-negative descriptor is given, it is
 * attached as SCM_RIGHTS data, and the call is retried while a signal interrupts it.
 */
#include "platform/linux/descriptor_passing.hpp"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace hm {

ssize_t send_with_descriptor(int socket, std::string_view bytes, int passed) {
  // Aligned for cmsghdr, zeroed, and sized by CMSG_SPACE for exactly one int descriptor.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  if (passed >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  }
  ssize_t n;
  do n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace hm
