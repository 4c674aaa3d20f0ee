#include "platform/parent_console.hpp"

namespace hm {

// A Linux program keeps the terminal it was started from on its standard streams.
void attach_parent_console() {}

}  // namespace hm
