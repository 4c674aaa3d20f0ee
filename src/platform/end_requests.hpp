#pragma once
// Requests from outside the program that it end, which it answers as its tray's "Exit": with
// its exit work done (what was held back saved, the workers told to stop in order). On Linux
// they are the signals a logout or shutdown (SIGTERM), Ctrl+C in a terminal (SIGINT) and a
// closed terminal (SIGHUP) send, which would otherwise end the process at once. On Windows it is
// the end of the session, heard by a hidden window of the program's own whether or not its tray
// icon is there; the answer to it waits (within the system's 20 s) while the exit work runs.
#include <functional>

namespace hm {

// From this call on, each request runs `on_request` on a thread of its own, never inside a
// signal handler. A second Ctrl+C while the first is being answered ends the process at once;
// a signal ignored when the program started (nohup) stays ignored. Call once.
void watch_end_requests(std::function<void()> on_request);

}  // namespace hm
