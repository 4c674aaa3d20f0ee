/*
 * Draws the change toast as an auto-sized window that sits on top of the status bar, as wide as
 * the area left of the side panel, and stores its height in app.layout. keep_change_toast decides
 * each frame whether the bar shows. When it does not, toast_height is set back to 0.
 */
#include "ui/shell/toast_bar.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/undo.hpp"
#include "ui/shell/theme.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

// The text and, while the change can be undone, the button captioned with its undo label;
// true when the button was pressed.
bool draw_change_toast(const FirewallApp& app) {
  ui::weak_text(app.change_toast->text);
  if (!app.undo_label) return false;
  ImGui::SameLine();
  return ui::button(app.undo_label->c_str());
}

}  // namespace

bool draw_toast_bar(FirewallApp& app) {
  if (!keep_change_toast(app)) {
    app.layout.toast_height = 0;
    return false;
  }
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float width = std::max(0.0f, display.x - app.layout.side_width);
  // A pivot of (0, 1) places the window's bottom-left corner at this point, so the bar grows
  // upward from the status bar whatever its height.
  ImGui::SetNextWindowPos(ImVec2(0, display.y - app.layout.bottom_height), ImGuiCond_Always, ImVec2(0, 1));
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  ImGui::Begin("##toast_bar", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
  bool undo = false;
  {
    ControlOutlines outlines;
    undo = draw_change_toast(app);
  }
  app.layout.toast_height = ImGui::GetWindowHeight();
  ImGui::End();
  // The undo runs after End and after the height has been read, so it happens outside the toast
  // window.
  if (undo) undo_last_change(app);
  return true;
}

}  // namespace hm
