#include "platform/parent_console.hpp"

namespace hm {

// A Linux program keeps the terminal it was started from on its standard streams; a terminal's
// signals are the business of the program's signal handling.
void attach_parent_console() {}

void detach_parent_console() {}

}  // namespace hm
