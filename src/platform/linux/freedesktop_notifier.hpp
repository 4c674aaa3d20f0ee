#pragma once
// Notices through org.freedesktop.Notifications on the session bus. Not thread-safe: one
// thread shows them all.
#include <memory>

#include "platform/desktop_notifier.hpp"

namespace hm {

std::unique_ptr<DesktopNotifier> make_freedesktop_notifier();

}  // namespace hm
