// Linked into every test and benchmark program: what would end the whole program with a signal
// or a bare exit is turned into a failure that says what happened.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <X11/Xlib.h>

namespace {

// Xlib ends the process when its connection to an X server breaks (a private Xvfb that died
// under load): it says so before it ends, so that the run shows why it failed.
int report_lost_x_connection(Display* display) {
  std::fprintf(stderr, "\nfailed: lost the connection to the X server %s\n", DisplayString(display));
  std::fflush(stderr);
  ::_exit(1);
}

// A write to a pipe or socket whose reader has gone (a child that ended early) fails with EPIPE,
// which the caller reports, instead of ending the program.
[[maybe_unused]] const bool prepared = [] {
  ::signal(SIGPIPE, SIG_IGN);
  XSetIOErrorHandler(report_lost_x_connection);
  return true;
}();

}  // namespace
