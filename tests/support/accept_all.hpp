#pragma once
// A listener's thread that takes every connection and closes it at once, so the backlog never
// fills however often a test or a benchmark connects; it ends once the listener is shut down.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace hm::test {

inline std::thread accept_all(int listener) {
  return std::thread([listener] {
    while (true) {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      close(c);
    }
  });
}

}  // namespace hm::test
