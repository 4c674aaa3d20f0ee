#pragma once
// Sending bytes over a local stream socket with a descriptor beside the first of them.
#include <string_view>

#include <sys/types.h>

namespace hm {

// Sends `bytes` on `socket` with descriptor `passed` (none when negative) as SCM_RIGHTS, without
// SIGPIPE and again after a signal: the bytes sent, or -1 with errno.
ssize_t send_with_descriptor(int socket, std::string_view bytes, int passed);

}  // namespace hm
