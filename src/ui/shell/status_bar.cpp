#include "ui/shell/status_bar.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "app/not_filtering.hpp"
#include "core/utf8.hpp"
#include "ui/fonts.hpp"
#include "ui/map/world_map_view.hpp"
#include "ui/right_to_left.hpp"
#include "ui/text_styles.hpp"

namespace hm {

namespace {

constexpr float SEPARATOR_SPACING = 6;

// The row's items are centred on the height of a button.
class StatusRow {
 public:
  StatusRow() : top_(ImGui::GetCursorPosY()), height_(ImGui::GetFrameHeight()) {}

  void label(std::string_view text) {
    next(ImGui::GetTextLineHeight());
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
  }
  void value(std::string_view text) {
    next(font_height(ui_fonts().mono));
    ui::mono_text(text);
  }
  // Small text cut with an ellipsis where it would reach `reserve` points short of the right
  // edge; its hover text is then the whole text.
  void small(std::string_view text, float reserve) {
    next(font_height(ui_fonts().small_text));
    ImGui::PushFont(ui_fonts().small_text);
    const float whole = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
    const float room = std::max(0.0f, ImGui::GetContentRegionAvail().x - reserve);
    ui::elided_text(text, std::nullopt, nullptr, ImVec2(std::min(whole, room), ImGui::GetTextLineHeight()));
    ImGui::PopFont();
    if (whole > room) ui::hover_text(text);
  }
  // The map's "Reset view", at the right end of the row.
  void reset_view(MapView& view) {
    ImGui::SameLine();
    ui::RightToLeft right(top_, height_);
    right.place(ui::button_size("Reset view"));
    reset_view_button(view);
  }
  void separator() {
    ImGui::SameLine(0, SEPARATOR_SPACING);
    ImGui::SetCursorPosY(top_);
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    spacing_ = SEPARATOR_SPACING;
  }

 private:
  void next(float height) {
    if (!first_) ImGui::SameLine(0, spacing_);
    first_ = false;
    spacing_ = -1;
    ui::centre_in_row(top_, height_, height);
  }

  float top_;
  float height_;
  bool first_ = true;
  float spacing_ = -1;
};

}  // namespace

void status_panel_contents(FirewallApp& app) {
  // Why the engine filters nothing, in a row of its own that no status text replaces.
  const std::string not_filtering = app.wfp.status->not_filtering();
  if (!not_filtering.empty()) {
    ImGui::PushTextWrapPos(0.0f);
    ui::coloured_text(not_filtering_line(not_filtering, filters_partly_in_force(app)), COLOR_WARN);
    ImGui::PopTextWrapPos();
  }
  StatusRow row;
  auto counter = [&](std::string_view name, std::string value) {
    row.label(name);
    row.value(value);
    row.separator();
  };
  counter("connections", fmt::format("{:>4}", app.conn_view->table.size()));
  counter("countries", fmt::format("{:>3}", app.conn_view->countries));
  counter(block_text("blocked today", !not_filtering.empty()), fmt::format("{:>4}", app.blocked_today));
  counter("alerts", fmt::format("{:>4}", app.alert_view.size()));
  counter("lokar build", app.tables->country ? app.tables->country->date : "unknown");
  row.label("log");
  row.small(utf8_lossy(app.event_log->file_path().string()),
            ui::button_size("Reset view").x + 2 * ImGui::GetStyle().ItemSpacing.x);
  row.reset_view(app.map_view);
}

}  // namespace hm
