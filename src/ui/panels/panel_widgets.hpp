#pragma once
// Small pieces of layout the side panel's tabs and the block-app window share.
#include <imgui.h>

#include <optional>
#include <string_view>

#include "ui/palette.hpp"

namespace hm::ui {

// A chip such as "country:US": the text in `colour` on a COLOR_CARD pill outlined in
// `colour`, with an "x" button when a label for it is given. True when the "x" was pressed.
bool filter_chip(std::string_view text, Rgb colour, std::optional<const char*> close_label = std::nullopt);

// A separator with `spacing` points of room in all, half above and half below the line.
void spaced_separator(float spacing);

// The width a button with this label takes.
float button_width(const char* label);

// Puts the next item on this line so that items of `width` end at the right edge of the
// content area (or right after the last item when there is no room).
void same_line_right_aligned(float width);

// A button that cannot be pressed while `enabled` is false.
bool button_enabled_if(const char* label, bool enabled);

}  // namespace hm::ui
