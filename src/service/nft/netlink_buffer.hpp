#pragma once
// The receive buffer of a netlink socket.
#include <sys/socket.h>

namespace hm {

// Asks for `bytes`: past the system's limit where the process may (CAP_NET_ADMIN), else as much
// of it as the limit allows.
inline void size_receive_buffer(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace hm
