#pragma once
// What the window shows: the toolkit's draw data of the frame last put on the screen. A frame
// whose draw data is the same, byte for byte, would give the same pixels, so the GUI loop
// leaves the window as it is instead of drawing it again.
#include <imgui.h>

#include <cstddef>
#include <vector>

namespace hm {

class PresentedFrame {
 public:
  // True when `data` differs from the frame last presented (or nothing is known to be on the
  // screen); `data` is then taken as the frame presented.
  bool replace_if_changed(const ImDrawData& data);
  // The screen no longer shows the last frame (hidden, uncovered, resized): the next frame is
  // drawn whatever it holds.
  void forget();

 private:
  bool known_ = false;
  std::vector<std::byte> shown_;  // the draw data presented, field by field
};

}  // namespace hm
