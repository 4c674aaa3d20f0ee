#include "platform/end_requests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

#include "core/threads.hpp"

namespace hm {

namespace {

// The handler only writes a byte to a pipe, which is safe in a signal handler; a thread of the
// watcher's own reads it and runs the callback.
int g_wake_write = -1;
std::atomic<bool> g_interrupted{false};

extern "C" void on_end_signal(int signal_number) {
  const int saved_errno = errno;
  // Impatience: a second Ctrl+C does what Ctrl+C does by default.
  if (signal_number == SIGINT && g_interrupted.exchange(true)) {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
  const char byte = 1;
  (void)!::write(g_wake_write, &byte, 1);  // a full pipe already holds a request
  errno = saved_errno;
}

void run_watcher(int wake_read, std::function<void()> on_request) {
  char bytes[16];
  while (true) {
    const ssize_t got = ::read(wake_read, bytes, sizeof bytes);
    if (got > 0) {
      on_request();
    } else if (got < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void watch_end_requests(std::function<void()> on_request) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return;  // the signals keep their default: an end at once
  (void)::fcntl(wake[1], F_SETFL, O_NONBLOCK);
  g_wake_write = wake[1];
  start_detached_thread("end-signal watcher", run_watcher, wake[0], std::move(on_request));
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal ignored by whoever started the program (nohup, a background job) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace hm
