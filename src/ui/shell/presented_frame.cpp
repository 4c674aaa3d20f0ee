/*
 * Keeps a byte copy of the draw data last presented and tells whether a new frame differs from it.
 * The same serialize walk feeds either a Comparer, which checks the bytes against the kept copy
 * without allocating, or an Appender, which rebuilds the copy. replace_if_changed compares first
 * and rewrites only on a mismatch or when nothing is known. forget clears known_, so the next call
 * rewrites the copy and reports a change.
 */
#include "ui/shell/presented_frame.hpp"

#include <cstring>
#include <type_traits>

namespace hm {

namespace {

// Takes the bytes into the kept copy.
struct Appender {
  std::vector<std::byte>& out;
  void put(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::byte*>(data);
    out.insert(out.end(), bytes, bytes + size);
  }
};

// Compares the bytes with the kept copy in place: an unchanged frame (the common case while
// nothing happens) costs no copy.
struct Comparer {
  const std::vector<std::byte>& kept;
  std::size_t at = 0;
  bool same = true;
  void put(const void* data, std::size_t size) {
    // The length test runs before memcmp, so a longer new frame never reads past the kept copy.
    // While same holds, at never exceeds kept.size(), so the subtraction cannot wrap.
    if (same && (size > kept.size() - at || std::memcmp(kept.data() + at, data, size) != 0)) same = false;
    if (same) at += size;
  }
  // A new frame that matches the start of the kept one passes every put but ends early. For
  // example, with 100 kept bytes and 80 identical new ones, at is 80 and there is no match.
  bool matches() const { return same && at == kept.size(); }
};

// Field by field, so padding bytes never take part.
template <class Sink, class T>
void put(Sink& sink, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  sink.put(&value, sizeof value);
}

template <class Sink, class T>
void put_all(Sink& sink, const ImVector<T>& items) {
  // The count goes in before the elements, so lists whose contents are split differently between
  // buffers never serialize alike.
  put(sink, items.Size);
  if (items.Size > 0) sink.put(items.Data, static_cast<std::size_t>(items.Size) * sizeof(T));
}

template <class Sink>
void serialize(const ImDrawData& data, Sink& sink) {
  put(sink, data.DisplayPos.x);
  put(sink, data.DisplayPos.y);
  put(sink, data.DisplaySize.x);
  put(sink, data.DisplaySize.y);
  put(sink, data.FramebufferScale.x);
  put(sink, data.FramebufferScale.y);
  put(sink, data.CmdListsCount);
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    put(sink, list.CmdBuffer.Size);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      put(sink, cmd.ClipRect.x);
      put(sink, cmd.ClipRect.y);
      put(sink, cmd.ClipRect.z);
      put(sink, cmd.ClipRect.w);
      put(sink, cmd.TextureId);
      put(sink, cmd.VtxOffset);
      put(sink, cmd.IdxOffset);
      put(sink, cmd.ElemCount);
      put(sink, cmd.UserCallback);
      put(sink, cmd.UserCallbackData);
    }
    // The vertices are taken as one block, which leaves padding out only if ImDrawVert is exactly
    // two ImVec2 and an ImU32. The assert stops the build when that does not hold.
    static_assert(sizeof(ImDrawVert) == sizeof(ImVec2) * 2 + sizeof(ImU32), "ImDrawVert has no padding");
    put_all(sink, list.VtxBuffer);
    put_all(sink, list.IdxBuffer);
  }
}

}  // namespace

bool PresentedFrame::replace_if_changed(const ImDrawData& data) {
  if (known_) {
    Comparer comparer{shown_};
    serialize(data, comparer);
    if (comparer.matches()) return false;
  }
  // std::vector::clear keeps the allocation in practice, so a rewrite after the first frame
  // usually reuses it.
  shown_.clear();
  Appender appender{shown_};
  serialize(data, appender);
  known_ = true;
  return true;
}

void PresentedFrame::forget() { known_ = false; }

}  // namespace hm
