#pragma once
// Balloon notifications: short notices shown by the desktop. One worker thread shows them in
// order, so the GUI thread never waits and a burst of notices never makes a burst of threads.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop_notifier.hpp"

namespace hm {

struct ToastRequest {
  std::string title;
  std::string text;
};

// The longest title and text a balloon shows, in UTF-16 units.
inline constexpr std::size_t BALLOON_TITLE_UNITS = 63;
inline constexpr std::size_t BALLOON_TEXT_UNITS = 255;

// The process-wide hidden-test switch: while it is set, no balloon is shown. The frame writes it
// every frame.
void set_toast_hidden_test(bool hidden);

// Starts the balloon thread over `notifier`. Start-up calls it once; a later call replaces the
// worker (the earlier one ends after the notices it already holds). A thread that cannot be
// started is fatal.
void start_balloon_worker(std::unique_ptr<DesktopNotifier> notifier);

// Queues one balloon and returns at once. Nothing happens while the hidden-test switch is set or
// when no worker was started. A balloon that cannot be shown is dropped.
void show_toast(std::string_view title, std::string_view text);

}  // namespace hm
