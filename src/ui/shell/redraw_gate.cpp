#include "ui/shell/redraw_gate.hpp"

#include <imgui.h>

#include <cstring>

#include "ui/cached_layer.hpp"

namespace hm {

namespace {

// A 64-bit running hash, a multiply per 8 bytes: a whole frame of the map (about a megabyte
// and a half) takes a fraction of a millisecond. Each step is a bijection of the running value
// for a given word, so two inputs that differ in a single word never hash alike.
class Fingerprint {
 public:
  void add_word(std::uint64_t word) {
    h_ = (h_ ^ word) * 0x9E3779B97F4A7C15ull;
    h_ ^= h_ >> 29;
  }
  void add_bytes(const void* data, std::size_t size) {
    add_word(size);
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      add_word(word);
    }
    if (i < size) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, size - i);
      add_word(word);
    }
  }
  void add_float(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    add_word(bits);
  }
  void add_pointer(const void* p) { add_word(reinterpret_cast<std::uintptr_t>(p)); }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xCBF29CE484222325ull;
};

}  // namespace

std::uint64_t draw_data_fingerprint(const ImDrawData& data) {
  Fingerprint f;
  f.add_float(data.DisplayPos.x);
  f.add_float(data.DisplayPos.y);
  f.add_float(data.DisplaySize.x);
  f.add_float(data.DisplaySize.y);
  f.add_float(data.FramebufferScale.x);
  f.add_float(data.FramebufferScale.y);
  f.add_word(static_cast<std::uint64_t>(data.CmdListsCount));
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    f.add_bytes(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    f.add_bytes(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    f.add_word(static_cast<std::uint64_t>(list.CmdBuffer.Size));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      f.add_float(cmd.ClipRect.x);
      f.add_float(cmd.ClipRect.y);
      f.add_float(cmd.ClipRect.z);
      f.add_float(cmd.ClipRect.w);
      f.add_pointer(cmd.TextureId);
      f.add_word((std::uint64_t{cmd.VtxOffset} << 32) | cmd.IdxOffset);
      f.add_word(cmd.ElemCount);
      f.add_word(reinterpret_cast<std::uintptr_t>(cmd.UserCallback));
      f.add_pointer(cmd.UserCallbackData);
      if (const CachedLayer* layer = CachedLayer::of(cmd)) f.add_word(layer->content_id());
    }
  }
  return f.value();
}

bool RedrawGate::should_draw(std::uint64_t fingerprint) {
  if (frames_owed_ == 0 && shown_ == fingerprint) return false;
  shown_ = fingerprint;
  if (frames_owed_ > 0) --frames_owed_;
  return true;
}

}  // namespace hm
