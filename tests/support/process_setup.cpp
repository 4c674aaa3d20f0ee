// Linked into every test program: what would end the whole program with a signal or a bare exit
// is turned into a failure that says what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

// Last: Xlib's macros (None, Bool) clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace {

// Xlib ends the process when its connection to the X server breaks; it names the test first.
int report_lost_x_connection(Display* display) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::fprintf(stderr, "lost the connection to the X server %s%s%s.%s\n", DisplayString(display),
               test != nullptr ? " in " : "", test != nullptr ? test->test_suite_name() : "",
               test != nullptr ? test->name() : "");
  std::fflush(stderr);
  ::_exit(1);
}

// A write to a pipe or socket whose reader has gone fails with EPIPE, which the test reports,
// instead of ending the program.
[[maybe_unused]] const bool prepared = [] {
  ::signal(SIGPIPE, SIG_IGN);
  XSetIOErrorHandler(report_lost_x_connection);
  return true;
}();

}  // namespace
