#pragma once
// Texts in less room than they need: cut with "…", the less important of a row's texts first, or
// broken into lines between their words. A cut text always ends in "…", so it never reads as a
// shorter word or a smaller number.
#include <imgui.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hm::ui {

inline constexpr std::string_view ELLIPSIS = "…";

// The width of `text` in `font` at its size in points (the current font when null).
float text_width(std::string_view text, ImFont* font);

// `text` as it fits `width` points in `font` (the current font when null): whole, or its longest
// start, without blanks at its end, followed by "…"; empty where not even "…" fits.
std::string cut_to_width(std::string_view text, ImFont* font, float width);

// The width of the shortest cut of `text` that leaves its first `keep` bytes whole.
float shortest_cut_width(std::string_view text, std::size_t keep, ImFont* font);

// The bytes of `text` up to the end of its first number ("(175" of "(175 conns)"), 0 without
// one: a cut that ends inside a number would show another number.
std::size_t through_first_number(std::string_view text);
// The bytes of the first `count` characters of `text`, or all of it.
std::size_t first_characters(std::string_view text, std::size_t count);

// One text of a row, for sharing the row's room out.
struct FitPart {
  float width = 0;     // whole
  float shortest = 0;  // of its shortest cut
  // Lower ranks yield first; of equal ranks, the later text.
  int rank = 0;
  // Never left out: cut to its shortest while others yield, and shorter only once they all have.
  bool stays = false;
};

// The width each part gets, 0 for one left out, so that the parts shown and `spacing` between
// them fit `room`. The parts yield in turn: each is cut as far as its shortest cut allows, or
// left out where even that is not enough; what leaving one out frees beyond the need goes back
// to the parts cut before, the last to yield first.
std::vector<float> fit_parts(std::span<const FitPart> parts, float spacing, float room);

// `text` in lines no wider than `width` at `size` pixels of `font`, broken at blanks only (the
// blanks at a break are dropped); a word longer than a whole line is cut with "…".
std::string wrap_at_blanks(std::string_view text, ImFont* font, float size, float width);

}  // namespace hm::ui
