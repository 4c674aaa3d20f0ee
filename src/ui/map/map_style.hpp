#pragma once
// How a country is coloured: heat by its share of the traffic, blocked, dimmed or lit by the
// focus process, lightened when selected, and the outline that says why it stands out.
#include <cstdint>

#include "ui/palette.hpp"

namespace hm {

// Each channel moved from c towards d by w, clamped and truncated.
Rgb lerp_colour(Rgb c, Rgb d, float w);

// The fill of a country with n > 0 of the busiest country's max connections.
Rgb heat_colour(std::uint32_t n, std::uint32_t max);

struct CountryState {
  bool blocked = false;  // its code is in the rule set exactly
  std::uint32_t connections = 0;
  std::uint32_t max_count = 1;
  bool focus_active = false;   // a focus process exists
  bool focus_country = false;  // the focus process talks to it
  float pulse = 0;
  bool selected = false;
  bool hovered = false;
};

struct CountryLook {
  Rgb fill;
  Rgb outline;
  float outline_width = 0;
};

CountryLook country_look(const CountryState& state);

}  // namespace hm
