#include "platform/window_system_errors.hpp"

namespace hm {

// Windows reports a failed window call as that call's result, to the caller alone, and never
// ends the process over it: there is no process-wide handler to replace.
void keep_window_system_errors_nonfatal() {}

}  // namespace hm
