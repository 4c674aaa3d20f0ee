/*
 * Keeps a layer's geometry between frames and hands it to the renderer through a draw callback. A
 * caller asks holds with the picture's key, rebuilds through restart on a miss, and then add_to
 * places a callback that the renderer maps back to the layer through of and paint.
 */
#include "ui/cached_layer.hpp"

#include <algorithm>

namespace hm {

bool CachedLayer::holds(std::span<const std::byte> key) {
  if (has_key_ && std::ranges::equal(key, key_)) return true;
  // A miss also stores the new key, so the next frame with the same picture reports a hit.
  key_.assign(key.begin(), key.end());
  has_key_ = true;
  return false;
}

ImDrawList& CachedLayer::restart(const ImDrawList& window_list) {
  geometry_._Data = window_list._Data;
  geometry_._ResetForNewFrame();
  geometry_.Flags = window_list.Flags;
  geometry_.PushTextureID(window_list._CmdHeader.TextureId);
  geometry_.PushClipRect(window_list.GetClipRectMin(), window_list.GetClipRectMax());
  ++content_id_;
  return geometry_;
}

void CachedLayer::add_to(ImDrawList& window_list) {
  window_list.AddCallback(&CachedLayer::paint, this);
  // The renderer's own state is set again for what follows.
  window_list.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

const CachedLayer* CachedLayer::of(const ImDrawCmd& command) {
  return command.UserCallback == &CachedLayer::paint ? static_cast<const CachedLayer*>(command.UserCallbackData)
                                                     : nullptr;
}

void CachedLayer::paint(const ImDrawList*, const ImDrawCmd* command) {
  auto& layer = *static_cast<CachedLayer*>(command->UserCallbackData);
  // The image is made lazily inside the callback, where the renderer's context is current.
  if (!layer.image_ && !layer.image_failed_) {
    layer.image_ = make_layer_image();
    layer.image_failed_ = !layer.image_;
  }
  if (layer.image_) layer.image_->paint(layer, *command);
}

}  // namespace hm
