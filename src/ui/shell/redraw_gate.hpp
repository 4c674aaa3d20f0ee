#pragma once
// Whether a frame is drawn and swapped onto the window. Drawing is nearly all that an open
// window costs while nothing changes (the world map alone is some 50,000 vertices, which a
// software renderer draws on the CPU), so a frame whose picture is already on the window is
// not drawn again. The frame itself still runs at its pace: only the drawing is left out.
#include <cstdint>
#include <optional>

struct ImDrawData;

namespace hm {

// After input or a window event the next frames are drawn whatever they show: the window
// system may have lost the picture (an expose, a resize, a window shown again), and a program
// that sent the input may be waiting for drawn frames: an automated click waits for four after
// its release, and the frame that answers the release itself may come before it starts counting.
inline constexpr int FRAMES_DRAWN_AFTER_EVENT = 6;

// A fingerprint of everything the renderer is given: each list's vertices, indices and
// commands (clip rectangles, textures, offsets, counts, callbacks, and the content of the
// cached layers they put there) and the display's place, size and scale. What a texture holds
// is not part of it, so a texture whose pixels change must change its id.
std::uint64_t draw_data_fingerprint(const ImDrawData& data);

class RedrawGate {
 public:
  // Input arrived or the window changed: the next frames are drawn.
  void window_event() { frames_owed_ = FRAMES_DRAWN_AFTER_EVENT; }

  // True when the frame with this fingerprint is to be drawn; it then counts as the picture
  // on the window.
  bool should_draw(std::uint64_t fingerprint);

 private:
  std::optional<std::uint64_t> shown_;
  // A window that has just opened has shown nothing yet.
  int frames_owed_ = FRAMES_DRAWN_AFTER_EVENT;
};

}  // namespace hm
