/*
 * Wraps ImGui controls so that each one, once laid out, appends its label, its window's name and
 * its item rectangle to a trace, when one is installed. The trace pointer is global state shared
 * by every control. text_button and text_collapsing_header draw their own text over a control
 * labelled by id, and trace under that text.
 */
#include "ui/widgets.hpp"

#include <imgui_internal.h>

#include <imgui_stdlib.h>

#include "ui/text_fit.hpp"

namespace hm::ui {

namespace {
// Not owned here: the caller keeps the vector alive while it is installed.
std::vector<TracedWidget>* g_trace = nullptr;
}  // namespace

void set_widget_trace(std::vector<TracedWidget>* trace) { g_trace = trace; }

void trace_item(const char* label) {
  // This must follow the item's layout, because it reads the last item's rectangle and the current
  // window.
  if (g_trace)
    g_trace->push_back({label, ImGui::GetCurrentWindow()->Name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

bool button(const char* label, const ImVec2& size) {
  const bool pressed = ImGui::Button(label, size);
  trace_item(label);
  return pressed;
}

namespace {

void draw_text_at(ImVec2 pos, std::string_view text) {
  ImGui::GetWindowDrawList()->AddText(pos, ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size());
}

}  // namespace

bool text_button(std::string_view text, const char* id) {
  const ImVec2 text_size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  // The button is sized to the text plus frame padding on each side, with the id as its label, so
  // the text drawn afterwards lands inside it.
  const bool pressed = ImGui::Button(id, ImVec2(text_size.x + 2 * padding.x, text_size.y + 2 * padding.y));
  const ImVec2 min = ImGui::GetItemRectMin();
  draw_text_at(ImVec2(min.x + padding.x, min.y + padding.y), text);
  trace_item(std::string(text).c_str());
  return pressed;
}

bool text_collapsing_header(std::string_view text, const char* id) {
  const bool open = ImGui::CollapsingHeader(id);
  // Where the toolkit puts a framed header's text: after the arrow, inside the frame padding.
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const ImVec2 min = ImGui::GetItemRectMin();
  // One font size for the arrow plus three paddings places the text after the arrow. The room ends
  // one padding before the frame's right edge, and the text is cut to fit it.
  const float text_x = min.x + ImGui::GetFontSize() + 3 * padding.x;
  const float room = ImGui::GetItemRectMax().x - padding.x - text_x;
  draw_text_at(ImVec2(text_x, min.y + padding.y), cut_to_width(text, nullptr, room));
  trace_item(std::string(text).c_str());
  return open;
}

bool small_button(const char* label) {
  const bool pressed = ImGui::SmallButton(label);
  trace_item(label);
  return pressed;
}

bool checkbox(const char* label, bool* value) {
  const bool changed = ImGui::Checkbox(label, value);
  trace_item(label);
  return changed;
}

bool selectable(const char* label, bool selected, ImGuiSelectableFlags flags, const ImVec2& size) {
  const bool pressed = ImGui::Selectable(label, selected, flags, size);
  trace_item(label);
  return pressed;
}

bool menu_item(const char* label, bool enabled) {
  const bool pressed = ImGui::MenuItem(label, nullptr, false, enabled);
  trace_item(label);
  return pressed;
}

bool input_text(const char* label, std::string* text) {
  const bool changed = ImGui::InputText(label, text);
  trace_item(label);
  return changed;
}

}  // namespace hm::ui
