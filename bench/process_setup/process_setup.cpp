// Linked into every benchmark program: what would end the whole run with a signal or a bare
// exit is turned into an error that says what happened.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <X11/Xlib.h>

namespace {

// Xlib ends the process when its connection to an X server breaks (a private Xvfb that died
// under load): the run says which server went before it ends.
int report_lost_x_connection(Display* display) {
  std::fprintf(stderr, "benchmark failed: lost the connection to the X server %s\n", DisplayString(display));
  std::fflush(stderr);
  ::_exit(1);
}

// A write to a pipe or socket whose reader has gone (a child that ended early) fails with EPIPE,
// which the benchmark reports, instead of ending the run.
[[maybe_unused]] const bool prepared = [] {
  ::signal(SIGPIPE, SIG_IGN);
  XSetIOErrorHandler(report_lost_x_connection);
  return true;
}();

}  // namespace
