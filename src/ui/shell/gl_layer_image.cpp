// The renderer's side of a cached layer, on OpenGL 3.2. The layer is drawn with the toolkit
// renderer's own shader program, which is bound with this frame's projection when the toolkit
// calls the layer's command, from buffers of the layer's own (uploaded when the geometry
// changes, their storage kept), with the toolkit's scissor arithmetic and draw calls: it compiles
// nothing and draws exactly what the toolkit would. The pixels it covered on the window are then
// kept in a renderbuffer and copied back in the frames that follow, while the layer and the
// window's projection stay the same.
#include <imgui.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/cached_layer.hpp"
#include "ui/shell/gl_functions.hpp"

namespace hm {

namespace {

// A rectangle of the framebuffer in OpenGL's coordinates (origin bottom-left).
struct PixelRect {
  GLint x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const PixelRect&) const = default;
};

// Where the toolkit's renderer puts the scissor for a clip rectangle, with its arithmetic.
std::optional<PixelRect> scissor_of(const ImVec4& clip, const ImDrawData& data, int fb_height) {
  const ImVec2 offset = data.DisplayPos, scale = data.FramebufferScale;
  const ImVec2 min((clip.x - offset.x) * scale.x, (clip.y - offset.y) * scale.y);
  const ImVec2 max((clip.z - offset.x) * scale.x, (clip.w - offset.y) * scale.y);
  if (max.x <= min.x || max.y <= min.y) return std::nullopt;
  return PixelRect{static_cast<GLint>(min.x), static_cast<GLint>(fb_height - max.y), static_cast<GLint>(max.x - min.x),
                   static_cast<GLint>(max.y - min.y)};
}

PixelRect within(PixelRect r, int fb_width, int fb_height) {
  const GLint x1 = std::min(r.x + r.w, fb_width), y1 = std::min(r.y + r.h, fb_height);
  r.x = std::max(r.x, 0);
  r.y = std::max(r.y, 0);
  r.w = x1 - r.x;
  r.h = y1 - r.y;
  return r;
}

// What a kept picture shows: the layer's content, where, under the window's projection.
struct Drawn {
  std::uint64_t content_id = 0;
  PixelRect rect;
  float display[6] = {};  // place, size and scale of the display
  bool operator==(const Drawn&) const = default;
};

Drawn drawn_of(std::uint64_t content_id, PixelRect rect, const ImDrawData& data) {
  return {content_id,
          rect,
          {data.DisplayPos.x, data.DisplayPos.y, data.DisplaySize.x, data.DisplaySize.y, data.FramebufferScale.x,
           data.FramebufferScale.y}};
}

class GlLayerImage final : public LayerImage {
 public:
  explicit GlLayerImage(const GlFunctions& gl) : gl_(gl) { gl_.GenBuffers(2, buffers_); }
  ~GlLayerImage() override {
    if (framebuffer_) gl_.DeleteFramebuffers(1, &framebuffer_);
    if (pixels_) gl_.DeleteRenderbuffers(1, &pixels_);
    if (vertex_array_) gl_.DeleteVertexArrays(1, &vertex_array_);
    gl_.DeleteBuffers(2, buffers_);
  }
  GlLayerImage(const GlLayerImage&) = delete;
  GlLayerImage& operator=(const GlLayerImage&) = delete;

  // Called by the toolkit's renderer, whose state (program, blending, viewport) is set; the
  // command after this one sets that state again.
  void paint(const CachedLayer& layer, const ImDrawCmd&) override {
    const ImDrawData* data = ImGui::GetDrawData();
    const ImDrawList& geometry = layer.geometry();
    if (!data || geometry.CmdBuffer.empty()) return;
    const int fb_width = static_cast<int>(data->DisplaySize.x * data->FramebufferScale.x);
    const int fb_height = static_cast<int>(data->DisplaySize.y * data->FramebufferScale.y);
    const auto scissor = scissor_of(geometry.CmdBuffer[0].ClipRect, *data, fb_height);
    if (!scissor) return;
    const PixelRect rect = within(*scissor, fb_width, fb_height);
    if (rect.empty()) return;

    GLint window = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &window);
    const Drawn now = drawn_of(layer.content_id(), rect, *data);
    if (kept_ == now) {
      copy(framebuffer_, {0, 0, rect.w, rect.h}, static_cast<GLuint>(window), rect);
    } else {
      kept_.reset();
      if (!draw(geometry, *data, fb_height, layer.content_id())) return;
      // The first picture is only drawn: the first copy has a software renderer build its
      // copying shaders, which would hold up the window's first frame.
      if (drawn_once_ && keep_room(rect.w, rect.h)) {
        copy(static_cast<GLuint>(window), rect, framebuffer_, {0, 0, rect.w, rect.h});
        kept_ = now;
      }
      drawn_once_ = true;
    }
    gl_.BindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(window));
  }

 private:
  // The toolkit's program reads its vertices by these names; the layer's vertices are the
  // toolkit's own kind.
  bool use_program(GLuint program) {
    if (program == program_) return vertex_array_ != 0;
    program_ = program;
    if (vertex_array_) gl_.DeleteVertexArrays(1, &vertex_array_);
    vertex_array_ = 0;
    const GLint position = gl_.GetAttribLocation(program, "Position");
    const GLint uv = gl_.GetAttribLocation(program, "UV");
    const GLint colour = gl_.GetAttribLocation(program, "Color");
    if (position < 0 || uv < 0 || colour < 0) return false;
    gl_.GenVertexArrays(1, &vertex_array_);
    gl_.BindVertexArray(vertex_array_);
    gl_.BindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
    gl_.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[1]);
    const auto attribute = [&](GLint at, GLint size, GLenum type, GLboolean normalized, std::size_t offset) {
      gl_.EnableVertexAttribArray(static_cast<GLuint>(at));
      gl_.VertexAttribPointer(static_cast<GLuint>(at), size, type, normalized, sizeof(ImDrawVert),
                              reinterpret_cast<void*>(offset));
    };
    attribute(position, 2, GL_FLOAT, GL_FALSE, offsetof(ImDrawVert, pos));
    attribute(uv, 2, GL_FLOAT, GL_FALSE, offsetof(ImDrawVert, uv));
    attribute(colour, 4, GL_UNSIGNED_BYTE, GL_TRUE, offsetof(ImDrawVert, col));
    return true;
  }

  // The geometry onto the window, as the toolkit's renderer would draw it.
  bool draw(const ImDrawList& geometry, const ImDrawData& data, int fb_height, std::uint64_t content_id) {
    GLint program = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    if (!use_program(static_cast<GLuint>(program))) return false;
    gl_.BindVertexArray(vertex_array_);
    if (uploaded_ != content_id) upload(geometry, content_id);
    for (const ImDrawCmd& cmd : geometry.CmdBuffer) {
      if (cmd.UserCallback || cmd.ElemCount == 0) continue;
      const auto scissor = scissor_of(cmd.ClipRect, data, fb_height);
      if (!scissor) continue;
      glScissor(scissor->x, scissor->y, scissor->w, scissor->h);
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(cmd.GetTexID())));
      gl_.DrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount),
                                 sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                                 reinterpret_cast<void*>(static_cast<std::intptr_t>(cmd.IdxOffset * sizeof(ImDrawIdx))),
                                 static_cast<GLint>(cmd.VtxOffset));
    }
    return true;
  }

  // Into the kept buffers, which grow and are never given back.
  void upload(const ImDrawList& geometry, std::uint64_t content_id) {
    const auto vertex_bytes = static_cast<GLsizeiptr>(geometry.VtxBuffer.Size) * GLsizeiptr{sizeof(ImDrawVert)};
    const auto index_bytes = static_cast<GLsizeiptr>(geometry.IdxBuffer.Size) * GLsizeiptr{sizeof(ImDrawIdx)};
    gl_.BindBuffer(GL_ARRAY_BUFFER, buffers_[0]);
    if (vertex_bytes > vertex_room_) {
      vertex_room_ = vertex_bytes + vertex_bytes / 4;
      gl_.BufferData(GL_ARRAY_BUFFER, vertex_room_, nullptr, GL_DYNAMIC_DRAW);
    }
    gl_.BufferSubData(GL_ARRAY_BUFFER, 0, vertex_bytes, geometry.VtxBuffer.Data);
    if (index_bytes > index_room_) {
      index_room_ = index_bytes + index_bytes / 4;
      gl_.BufferData(GL_ELEMENT_ARRAY_BUFFER, index_room_, nullptr, GL_DYNAMIC_DRAW);
    }
    gl_.BufferSubData(GL_ELEMENT_ARRAY_BUFFER, 0, index_bytes, geometry.IdxBuffer.Data);
    uploaded_ = content_id;
  }

  // Storage for a kept picture of this size; false when the window's pixels cannot be kept
  // (a multisampled window, or a context that cannot give the storage).
  bool keep_room(GLsizei width, GLsizei height) {
    if (!can_keep_) return false;
    if (framebuffer_ && width == room_w_ && height == room_h_) return true;
    GLint samples = 0;
    glGetIntegerv(GL_SAMPLE_BUFFERS, &samples);
    if (samples != 0) return can_keep_ = false;
    if (!framebuffer_) {
      gl_.GenFramebuffers(1, &framebuffer_);
      gl_.GenRenderbuffers(1, &pixels_);
    }
    gl_.BindRenderbuffer(GL_RENDERBUFFER, pixels_);
    gl_.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    gl_.BindRenderbuffer(GL_RENDERBUFFER, 0);
    gl_.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl_.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, pixels_);
    can_keep_ = gl_.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    room_w_ = width;
    room_h_ = height;
    return can_keep_;
  }

  // Pixels from one framebuffer to another, unscaled; the scissor would cut the copy.
  void copy(GLuint from, PixelRect from_rect, GLuint to, PixelRect to_rect) {
    gl_.BindFramebuffer(GL_READ_FRAMEBUFFER, from);
    gl_.BindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
    glDisable(GL_SCISSOR_TEST);
    gl_.BlitFramebuffer(from_rect.x, from_rect.y, from_rect.x + from_rect.w, from_rect.y + from_rect.h, to_rect.x,
                        to_rect.y, to_rect.x + to_rect.w, to_rect.y + to_rect.h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glEnable(GL_SCISSOR_TEST);
  }

  const GlFunctions& gl_;
  GLuint buffers_[2] = {0, 0};  // vertices, indices
  GLsizeiptr vertex_room_ = 0, index_room_ = 0;
  std::optional<std::uint64_t> uploaded_;
  GLuint program_ = 0;  // the toolkit's, whose vertex inputs the vertex array feeds
  GLuint vertex_array_ = 0;
  GLuint framebuffer_ = 0, pixels_ = 0;
  GLsizei room_w_ = 0, room_h_ = 0;
  bool can_keep_ = true;
  bool drawn_once_ = false;
  std::optional<Drawn> kept_;
};

}  // namespace

std::unique_ptr<LayerImage> make_layer_image() {
  const GlFunctions* gl = load_gl_functions();
  if (!gl) return nullptr;
  return std::make_unique<GlLayerImage>(*gl);
}

}  // namespace hm
