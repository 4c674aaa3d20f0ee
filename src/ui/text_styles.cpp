#include "ui/text_styles.hpp"

#include "ui/fonts.hpp"

namespace hm::ui {

namespace {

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

void strong_text(std::string_view text) { coloured_text(text, Rgb{255, 255, 255}); }

void mono_text(std::string_view text) { text_in(ui_fonts().mono, text); }

void heading_text(std::string_view text) { text_in(ui_fonts().heading, text); }

void small_text(std::string_view text) { text_in(ui_fonts().small_text, text); }

void coloured_text(std::string_view text, Rgb colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  text_in(nullptr, text);
  ImGui::PopStyleColor();
}

}  // namespace hm::ui
