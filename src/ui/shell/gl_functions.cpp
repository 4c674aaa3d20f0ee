/*
 * Looks up, through GLFW and with the window's context current, each OpenGL function that
 * GlFunctions holds, and hands out the table only when every one was found.
 */
#include "ui/shell/gl_functions.hpp"

#include <optional>

namespace hm {

namespace {

template <class F>
bool look_up(F& function, const char* name) {
  // The address comes back untyped and is cast to the member's own pointer type.
  function = reinterpret_cast<F>(glfwGetProcAddress(name));
  return function != nullptr;
}

std::optional<GlFunctions> look_up_all() {
  GlFunctions gl{};
  // The && chain stops at the first name not found, leaving later members null; the whole table is
  // then dropped.
  const bool found =
      look_up(gl.BindBuffer, "glBindBuffer") &&
      look_up(gl.BindFramebuffer, "glBindFramebuffer") &&
      look_up(gl.BindRenderbuffer, "glBindRenderbuffer") &&
      look_up(gl.BindVertexArray, "glBindVertexArray") &&
      look_up(gl.BlitFramebuffer, "glBlitFramebuffer") &&
      look_up(gl.BufferData, "glBufferData") &&
      look_up(gl.BufferSubData, "glBufferSubData") &&
      look_up(gl.CheckFramebufferStatus, "glCheckFramebufferStatus") &&
      look_up(gl.DeleteBuffers, "glDeleteBuffers") &&
      look_up(gl.DeleteFramebuffers, "glDeleteFramebuffers") &&
      look_up(gl.DeleteRenderbuffers, "glDeleteRenderbuffers") &&
      look_up(gl.DeleteVertexArrays, "glDeleteVertexArrays") &&
      look_up(gl.DrawElementsBaseVertex, "glDrawElementsBaseVertex") &&
      look_up(gl.EnableVertexAttribArray, "glEnableVertexAttribArray") &&
      look_up(gl.FramebufferRenderbuffer, "glFramebufferRenderbuffer") &&
      look_up(gl.GenBuffers, "glGenBuffers") &&
      look_up(gl.GenFramebuffers, "glGenFramebuffers") &&
      look_up(gl.GenRenderbuffers, "glGenRenderbuffers") &&
      look_up(gl.GenVertexArrays, "glGenVertexArrays") &&
      look_up(gl.GetAttribLocation, "glGetAttribLocation") &&
      look_up(gl.RenderbufferStorage, "glRenderbufferStorage") &&
      look_up(gl.VertexAttribPointer, "glVertexAttribPointer");
  if (!found) return std::nullopt;
  return gl;
}

}  // namespace

// The program has one window and one context, so the functions are looked up once.
const GlFunctions* load_gl_functions() {
  // Initialized once, on the first call, so that call must come with the context current; a failed
  // lookup stays null for every later call.
  static const std::optional<GlFunctions> functions = look_up_all();
  // Points into static storage, so the table outlives every caller.
  return functions ? &*functions : nullptr;
}

}  // namespace hm
