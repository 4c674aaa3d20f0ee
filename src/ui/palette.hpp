/*
 * Holds the named opaque colours as three bytes each; the alpha is chosen only when a colour is
 * converted for ImGui.
 */
#pragma once
// The window's colours (opaque RGB), shared by the panels and the map.
#include <imgui.h>

#include <cstdint>

namespace hm {

struct Rgb {
  std::uint8_t r, g, b;

  // Packs the bytes with IM_COL32; passing an alpha such as 128 gives a half-transparent form of
  // the same colour without a second constant.
  ImU32 u32(std::uint8_t alpha = 255) const { return IM_COL32(r, g, b, alpha); }
  ImVec4 vec4(float alpha = 1.0f) const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, alpha); }
};

inline constexpr Rgb COLOR_MAP_BG{14, 19, 24};
inline constexpr Rgb COLOR_LAND{30, 39, 48};
inline constexpr Rgb COLOR_BORDER{38, 49, 60};
inline constexpr Rgb COLOR_CARD{26, 34, 43};
inline constexpr Rgb COLOR_TEXT{230, 237, 243};
inline constexpr Rgb COLOR_ACTIVE{61, 214, 192};
inline constexpr Rgb COLOR_HOME{95, 168, 245};
inline constexpr Rgb COLOR_WARN{242, 181, 68};
inline constexpr Rgb COLOR_BLOCKED{163, 60, 69};
inline constexpr Rgb COLOR_BLOCKED_FILL{91, 34, 41};

}  // namespace hm
