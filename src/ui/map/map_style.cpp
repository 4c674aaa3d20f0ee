/*
 * Turns a country's state into its fill and outline: heat from its share of the busiest country's
 * connections, then focus and selection tints mixed over that fill. The outline's colour and width
 * follow the first match among selected, focus, hovered and blocked.
 */
#include "ui/map/map_style.hpp"

#include <algorithm>
#include <cmath>

namespace hm {

namespace {

constexpr Rgb WHITE{255, 255, 255};
constexpr float FOCUS_DIM = 0.2f;
constexpr float SELECTED_LIGHTEN = 0.15f;

// Clamps to 0..255 and truncates, so mixing 0 towards 255 by 0.5 gives 127.
std::uint8_t channel(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f)); }

}  // namespace

Rgb lerp_colour(Rgb c, Rgb d, float w) {
  const auto mix = [w](std::uint8_t a, std::uint8_t b) { return channel(a + (float(b) - float(a)) * w); };
  return {mix(c.r, d.r), mix(c.g, d.g), mix(c.b, d.b)};
}

Rgb heat_colour(std::uint32_t n, std::uint32_t max) {
  const float share = static_cast<float>(n) / static_cast<float>(std::max<std::uint32_t>(max, 1));
  // s runs from 0.1 to 0.6. For n=25 and max=100: share 0.25, sqrt 0.5, s 0.35, giving Rgb{40,
  // 100, 98}; a max of 0 counts as 1.
  const float s = std::clamp(std::min(1.0f, std::sqrt(share)) * 0.5f + 0.1f, 0.0f, 1.0f);
  return {channel(30 + 31 * s), channel(39 + 175 * s), channel(48 + 144 * s)};
}

CountryLook country_look(const CountryState& state) {
  CountryLook look;
  look.fill = state.blocked           ? COLOR_BLOCKED_FILL
              : state.connections > 0 ? heat_colour(state.connections, state.max_count)
                                      : COLOR_LAND;
  // Tints apply in order, focus first and then selection, so a selected focus country is pulsed
  // and then lightened.
  if (state.focus_active) {
    look.fill = state.focus_country ? lerp_colour(look.fill, COLOR_ACTIVE, std::clamp(state.pulse, 0.0f, 1.0f))
                                    : lerp_colour(look.fill, COLOR_MAP_BG, FOCUS_DIM);
  }
  if (state.selected) look.fill = lerp_colour(look.fill, WHITE, SELECTED_LIGHTEN);

  if (state.focus_country || state.selected) {
    look.outline = state.selected ? COLOR_WARN : COLOR_ACTIVE;
    look.outline_width = state.selected ? 1.6f : 1.4f;
  } else if (state.hovered) {
    look.outline = COLOR_WARN;
    look.outline_width = 1.2f;
  } else if (state.blocked) {
    look.outline = COLOR_BLOCKED;
    look.outline_width = 0.8f;
  } else {
    look.outline = COLOR_BORDER;
    look.outline_width = 0.5f;
  }
  return look;
}

}  // namespace hm
