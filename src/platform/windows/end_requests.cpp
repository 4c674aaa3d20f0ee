#include "platform/end_requests.hpp"

#include "platform/windows/session_end_window.hpp"

namespace hm {

// The program has left the console it was started from by now: only the session's end is heard.
void watch_end_requests(std::function<void()> on_request) {
  start_session_end_window(std::move(on_request), SESSION_END_HOLD);
}

}  // namespace hm
