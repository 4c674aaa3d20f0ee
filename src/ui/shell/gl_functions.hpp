#pragma once
// The OpenGL 3.2 functions the window's own drawing calls beyond the 1.1 set that every
// system's OpenGL library exports, looked up in the current context through GLFW.
#define GLFW_INCLUDE_GLEXT
#include <GLFW/glfw3.h>

namespace hm {

struct GlFunctions {
  PFNGLBINDBUFFERPROC BindBuffer;
  PFNGLBINDFRAMEBUFFERPROC BindFramebuffer;
  PFNGLBINDRENDERBUFFERPROC BindRenderbuffer;
  PFNGLBINDVERTEXARRAYPROC BindVertexArray;
  PFNGLBLITFRAMEBUFFERPROC BlitFramebuffer;
  PFNGLBUFFERDATAPROC BufferData;
  PFNGLBUFFERSUBDATAPROC BufferSubData;
  PFNGLCHECKFRAMEBUFFERSTATUSPROC CheckFramebufferStatus;
  PFNGLDELETEBUFFERSPROC DeleteBuffers;
  PFNGLDELETEFRAMEBUFFERSPROC DeleteFramebuffers;
  PFNGLDELETERENDERBUFFERSPROC DeleteRenderbuffers;
  PFNGLDELETEVERTEXARRAYSPROC DeleteVertexArrays;
  PFNGLDRAWELEMENTSBASEVERTEXPROC DrawElementsBaseVertex;
  PFNGLENABLEVERTEXATTRIBARRAYPROC EnableVertexAttribArray;
  PFNGLFRAMEBUFFERRENDERBUFFERPROC FramebufferRenderbuffer;
  PFNGLGENBUFFERSPROC GenBuffers;
  PFNGLGENFRAMEBUFFERSPROC GenFramebuffers;
  PFNGLGENRENDERBUFFERSPROC GenRenderbuffers;
  PFNGLGENVERTEXARRAYSPROC GenVertexArrays;
  PFNGLGETATTRIBLOCATIONPROC GetAttribLocation;
  PFNGLRENDERBUFFERSTORAGEPROC RenderbufferStorage;
  PFNGLVERTEXATTRIBPOINTERPROC VertexAttribPointer;
};

// Looked up with the window's context current; null when the context lacks one of them.
const GlFunctions* load_gl_functions();

}  // namespace hm
