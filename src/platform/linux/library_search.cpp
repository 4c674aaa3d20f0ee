#include "platform/library_search.hpp"

namespace hm {

// The dynamic loader takes libraries from the system's own folders; a program with file
// capabilities runs in its secure mode, which ignores LD_LIBRARY_PATH and the like.
void restrict_library_search() {}

}  // namespace hm
