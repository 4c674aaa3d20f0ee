#include "platform/window_context.hpp"

namespace hm {

// Through Mesa's GLX, making the window asks for every framebuffer configuration's attributes
// one call at a time and the first swap is slow; through EGL the first frame shows about a
// tenth of a second sooner on the same driver.
bool prefer_egl_context() { return true; }

}  // namespace hm
