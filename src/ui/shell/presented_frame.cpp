#include "ui/shell/presented_frame.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace hm {

namespace {

// Field by field, so padding bytes never take part in the comparison.
template <class T>
void append(std::vector<std::byte>& out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  const auto* bytes = reinterpret_cast<const std::byte*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

template <class T>
void append_all(std::vector<std::byte>& out, const ImVector<T>& items) {
  append(out, items.Size);
  if (items.Size == 0) return;
  const auto* bytes = reinterpret_cast<const std::byte*>(items.Data);
  out.insert(out.end(), bytes, bytes + static_cast<std::size_t>(items.Size) * sizeof(T));
}

void serialize(const ImDrawData& data, std::vector<std::byte>& out) {
  out.clear();
  append(out, data.DisplayPos.x);
  append(out, data.DisplayPos.y);
  append(out, data.DisplaySize.x);
  append(out, data.DisplaySize.y);
  append(out, data.FramebufferScale.x);
  append(out, data.FramebufferScale.y);
  append(out, data.CmdListsCount);
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    append(out, list.CmdBuffer.Size);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      append(out, cmd.ClipRect.x);
      append(out, cmd.ClipRect.y);
      append(out, cmd.ClipRect.z);
      append(out, cmd.ClipRect.w);
      append(out, cmd.TextureId);
      append(out, cmd.VtxOffset);
      append(out, cmd.IdxOffset);
      append(out, cmd.ElemCount);
      append(out, cmd.UserCallback);
      append(out, cmd.UserCallbackData);
    }
    static_assert(sizeof(ImDrawVert) == sizeof(ImVec2) * 2 + sizeof(ImU32), "ImDrawVert has no padding");
    append_all(out, list.VtxBuffer);
    append_all(out, list.IdxBuffer);
  }
}

}  // namespace

bool PresentedFrame::replace_if_changed(const ImDrawData& data) {
  serialize(data, scratch_);
  if (known_ && scratch_.size() == shown_.size() &&
      std::memcmp(scratch_.data(), shown_.data(), shown_.size()) == 0)
    return false;
  std::swap(scratch_, shown_);
  known_ = true;
  return true;
}

void PresentedFrame::forget() { known_ = false; }

}  // namespace hm
