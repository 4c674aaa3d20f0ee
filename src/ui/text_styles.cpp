#include "ui/text_styles.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "ui/fonts.hpp"
#include "ui/text_fit.hpp"

namespace hm::ui {

namespace {

// The widest a hover text runs before it wraps, in multiples of the font size, where the window
// is wide enough.
constexpr float HOVER_TEXT_MAX_EMS = 36;

constexpr Rgb STRONG_TEXT{255, 255, 255};

void text_in(ImFont* font, std::string_view text) {
  if (font) ImGui::PushFont(font);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (font) ImGui::PopFont();
}

}  // namespace

void weak_text(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  text_in(nullptr, text);
  ImGui::PopStyleColor();
}

void strong_text(std::string_view text) { coloured_text(text, STRONG_TEXT); }

void mono_text(std::string_view text) { text_in(ui_fonts().mono, text); }

void heading_text(std::string_view text) { text_in(ui_fonts().heading, text); }

void small_text(std::string_view text) { text_in(ui_fonts().small_text, text); }

void elided_text(std::string_view text, std::optional<Rgb> colour, ImFont* font, ImVec2 size) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(box, 0)) return;
  if (font) ImGui::PushFont(font);
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, colour->vec4());
  // Drawn unclipped: what is drawn fits the box, and the ink of a first letter such as "T"
  // starts a fraction of a point left of it.
  const std::string shown = cut_to_width(text, nullptr, size.x);
  ImGui::RenderText(box.Min, shown.data(), shown.data() + shown.size(), false);
  if (colour) ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
}

ImFont* font_of(TextStyle style) {
  switch (style) {
    case TextStyle::Mono: return ui_fonts().mono;
    case TextStyle::Heading: return ui_fonts().heading;
    case TextStyle::Small: return ui_fonts().small_text;
    default: return nullptr;
  }
}

void styled_text(std::string_view text, TextStyle style, std::optional<Rgb> colour, float width) {
  if (!colour && style == TextStyle::Strong) colour = STRONG_TEXT;
  const bool weak = !colour && style == TextStyle::Weak;
  if (weak) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImFont* font = font_of(style);
  elided_text(text, colour, font, ImVec2(width, font_height(font)));
  if (weak) ImGui::PopStyleColor();
}

void hover_text(std::string_view text, ImGuiHoveredFlags flags) {
  if (!ImGui::IsItemHovered(flags)) return;
  const ImGuiStyle& style = ImGui::GetStyle();
  // The tooltip's frame and the toolkit's margin from the window's edges take their share.
  const float room = ImGui::GetIO().DisplaySize.x - 2 * (style.WindowPadding.x + style.DisplaySafeAreaPadding.x);
  const float width = std::max(ImGui::GetFontSize(), std::min(room, HOVER_TEXT_MAX_EMS * ImGui::GetFontSize()));
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void coloured_text(std::string_view text, Rgb colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  text_in(nullptr, text);
  ImGui::PopStyleColor();
}

}  // namespace hm::ui
