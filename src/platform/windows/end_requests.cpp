#include "platform/end_requests.hpp"

namespace hm {

// The end of the Windows session and the console's close reach the program as the tray's "Exit".
void watch_end_requests(std::function<void()>) {}

}  // namespace hm
