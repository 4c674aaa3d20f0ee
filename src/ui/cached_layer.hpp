#pragma once
// A layer of the window's picture kept between frames. Its geometry lives in a draw list of
// its own, made again only when what the layer shows changes; the window's draw list holds one
// command where the layer lies. The renderer draws the geometry onto the window in the frame
// it changed and keeps the pixels it covered, which later frames copy back instead of drawing
// it all again (tens of thousands of vertices, for a renderer that works on the CPU). Frames
// without a renderer (tests, benchmarks) never draw it.
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace hm {

class CachedLayer;

// Where the renderer keeps a layer's drawn pixels.
class LayerImage {
 public:
  virtual ~LayerImage() = default;
  // Puts the layer onto the window at the point of `command` in the window's draw list.
  virtual void paint(const CachedLayer& layer, const ImDrawCmd& command) = 0;
};

// Made by the renderer the first time it meets a layer, with the window's context current;
// null when the context cannot draw one (the layer then stays out of the picture).
std::unique_ptr<LayerImage> make_layer_image();

class CachedLayer {
 public:
  CachedLayer() = default;
  CachedLayer(const CachedLayer&) = delete;
  CachedLayer& operator=(const CachedLayer&) = delete;

  // True when the kept geometry was made for exactly this key (the bytes of everything that
  // decides the layer's picture); otherwise the key is kept and the geometry must be made anew.
  bool holds(std::span<const std::byte> key);

  // Empties the geometry for a new picture, set up as `window_list` stands (its flags, texture
  // and clip rectangle), and gives it a new content id.
  ImDrawList& restart(const ImDrawList& window_list);

  // Puts the layer into the window's draw list at its current point.
  void add_to(ImDrawList& window_list);

  const ImDrawList& geometry() const { return geometry_; }
  // Changes whenever the geometry is made anew.
  std::uint64_t content_id() const { return content_id_; }

  // Drops what the renderer keeps; with the context that made it current.
  void release_image() { image_.reset(); }

  // The layer a command of a window's draw list puts there, or null.
  static const CachedLayer* of(const ImDrawCmd& command);

 private:
  static void paint(const ImDrawList* window_list, const ImDrawCmd* command);

  std::vector<std::byte> key_;
  bool has_key_ = false;
  ImDrawList geometry_{nullptr};
  std::uint64_t content_id_ = 0;
  std::unique_ptr<LayerImage> image_;
  bool image_failed_ = false;  // the renderer could not make one: not tried again
};

}  // namespace hm
