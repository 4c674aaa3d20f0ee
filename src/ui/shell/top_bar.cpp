#include "ui/shell/top_bar.hpp"

#include <imgui.h>

#include "ui/text_styles.hpp"

namespace hm {

void top_panel_contents(FirewallApp& app) {
  ui::heading_text("Harrowmark");
  if (!app.status_line.empty()) {
    ImGui::SameLine();
    ui::weak_text(app.status_line);
  }
}

}  // namespace hm
