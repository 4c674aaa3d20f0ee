#pragma once
// Cards, pills, badges and chips: a group of widgets inside a filled, optionally outlined,
// rounded frame with inner margins. The frame is drawn behind the contents once their size is
// known.
#include <imgui.h>

#include <imgui_internal.h>

#include <cstdint>
#include <optional>

#include "ui/palette.hpp"

namespace hm::ui {

struct FrameStyle {
  std::optional<Rgb> fill;
  std::uint8_t fill_alpha = 255;
  std::optional<Rgb> outline;
  float outline_width = 0.5f;
  float rounding = 0;
  float margin_left = 0, margin_right = 0, margin_top = 0, margin_bottom = 0;
  // Stretch the frame to the full available width.
  bool full_width = false;
};

// The style of a card: COLOR_CARD filled, COLOR_BORDER outlined at 0.5.
FrameStyle card_style(float rounding, float margin_x, float margin_y);

void begin_framed_group(const FrameStyle& style);
// Ends the group; the frame's screen rectangle is the last item (hover tests and clicks work
// on it) and is also returned.
ImRect end_framed_group();

}  // namespace hm::ui
