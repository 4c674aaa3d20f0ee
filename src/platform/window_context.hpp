#pragma once
// How the window's OpenGL context is made.

namespace hm {

// True where the window system's EGL makes the context and shows the first frame sooner than
// its native interface does. The window then tries EGL first, and the native interface where
// EGL cannot make the context (no EGL library, or no desktop OpenGL through it).
bool prefer_egl_context();

}  // namespace hm
