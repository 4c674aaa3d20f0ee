#pragma once
// The program's icon, built into the executable: the main window's and the tray's.
#include <cstdint>
#include <span>

namespace hm {

struct IconImage {
  int width = 0;
  int height = 0;
  // 8-bit red, green, blue, alpha (straight, not premultiplied), rows top to bottom.
  std::span<const std::uint8_t> rgba;
};

// 256 x 256 pixels.
IconImage window_icon();

}  // namespace hm
