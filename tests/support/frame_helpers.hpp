#pragma once
// Reading the text a whole frame drew, and using controls the toolkit draws itself.
#include <algorithm>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "app_harness.hpp"

namespace hm::test {

// The drawn rows joined by one blank, so a label the window wrapped reads as written.
inline std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

inline bool drew(std::string_view drawn, std::string_view text) {
  return one_line(std::string(drawn)).find(text) != std::string::npos;
}

// The text of a frame drawn with the pointer resting on a control of the last frame, which
// shows its hover text.
inline std::string drawn_while_hovering(AppHarness& harness, std::string_view label) {
  const auto widget = harness.ui.find(label);
  if (!widget) return {};
  harness.ui.move_mouse(ImVec2((widget->min.x + widget->max.x) / 2, (widget->min.y + widget->max.y) / 2));
  harness.run_frame();
  harness.run_frame();  // a tooltip window is hidden in the frame that makes it
  return harness.run_frame();
}

// Clicks the close button in the title bar of the window called `title`; the text of the
// releasing frame, empty when there is no such window.
inline std::string click_close_button(AppHarness& harness, const char* title) {
  ImGuiWindow* window = ImGui::FindWindowByName(title);
  if (!window || !window->Active) return {};
  const ImRect bar = window->TitleBarRect();
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const float size = ImGui::GetFontSize();
  harness.ui.move_mouse(ImVec2(bar.Max.x - padding.x - size / 2, bar.Min.y + padding.y + size / 2));
  harness.run_frame();
  ImGui::GetIO().MouseDown[0] = true;
  harness.run_frame();
  ImGui::GetIO().MouseDown[0] = false;
  return harness.run_frame();
}

}  // namespace hm::test
