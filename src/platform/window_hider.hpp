#pragma once
// Keeps every window of this process hidden, for test runs that must show nothing.

namespace hm {

inline constexpr int HIDER_INTERVAL_MS = 25;

// Thread body: every HIDER_INTERVAL_MS, hides each top-level window of this process that is
// showing. Talks to the window system on a connection of its own, never through the GUI
// framework, so it may run beside the GUI thread. Runs until the process ends; returns at once
// when there is no display to connect to.
void run_window_hider();

// Starts run_window_hider on a thread of its own. The window system is first readied for use
// from several threads, which must happen before any other call to it on any thread.
void start_window_hider();

}  // namespace hm
