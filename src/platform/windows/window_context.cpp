#include "platform/window_context.hpp"

namespace hm {

// A Windows OpenGL driver offers desktop OpenGL through WGL alone.
bool prefer_egl_context() { return false; }

}  // namespace hm
