#include "ui/widgets.hpp"

namespace hm::ui {

namespace {
std::vector<TracedWidget>* g_trace = nullptr;
}  // namespace

void set_widget_trace(std::vector<TracedWidget>* trace) { g_trace = trace; }

void trace_item(const char* label) {
  if (g_trace) g_trace->push_back({label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

bool button(const char* label, const ImVec2& size) {
  const bool pressed = ImGui::Button(label, size);
  trace_item(label);
  return pressed;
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

}  // namespace hm::ui
