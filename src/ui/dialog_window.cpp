#include "ui/dialog_window.hpp"

namespace hm::ui {

bool begin_dialog(const char* title, float width, bool* open) {
  ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
  const bool visible = ImGui::Begin(title, open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize);
  // Labels wrap at the window's edge, as the width is fixed.
  ImGui::PushTextWrapPos(0.0f);
  return visible;
}

void end_dialog() {
  ImGui::PopTextWrapPos();
  ImGui::End();
}

}  // namespace hm::ui
