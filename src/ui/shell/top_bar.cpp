#include "ui/shell/top_bar.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/not_filtering.hpp"
#include "app/threat_list_update.hpp"
#include "app/window_actions.hpp"
#include "ui/fonts.hpp"
#include "ui/framed_group.hpp"
#include "ui/right_to_left.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr Rgb MUTED_DOT{102, 117, 133};
constexpr Rgb MUTED_TEXT{180, 190, 201};
constexpr Rgb BADGE_FILL{58, 27, 31};
constexpr float TITLE_GAP = 10;
constexpr float BADGE_GAP = 6;
constexpr float STATUS_GAP = 6;
constexpr float DOT_SIZE = 10;
constexpr float DOT_RADIUS = 4;
constexpr float PILL_CLICK_HEIGHT = 24;
// The least room the status text gets beside the toolbar, in multiples of the font size: where
// the pill leaves less, the toolbar and the status text take a row of their own.
constexpr float STATUS_MIN_EMS = 16;
constexpr const char* PILL_HOVER = "Click to open the Blocked tab.";
// After the filter count while the engine filters nothing.
constexpr std::string_view NONE_IN_FORCE = " (none in force)";

struct ProtectionStatus {
  const char* word;
  Rgb dot;
  Rgb word_colour;
};

// A failed apply outranks "Protection active": the installed filters are then not the rules.
ProtectionStatus protection_status(const WfpStatus& status, bool nothing_filtered) {
  if (status.applying) return {"Applying filters…", COLOR_WARN, COLOR_TEXT};
  if (nothing_filtered) return {"Not filtering", COLOR_BLOCKED, COLOR_TEXT};
  if (status.paused) return {"Paused", COLOR_WARN, COLOR_TEXT};
  if (status.apply_outcome().error) return {"Apply failed", COLOR_BLOCKED, COLOR_TEXT};
  if (status.filter_count > 0) return {"Protection active", COLOR_ACTIVE, COLOR_TEXT};
  return {"Monitoring only", MUTED_DOT, MUTED_TEXT};
}

// What the toolbar was asked for in this frame.
struct ToolbarRequests {
  bool about = false;
  bool settings = false;
  bool update_lists = false;
  bool update_lokar = false;
  std::optional<bool> pause;  // the command matching the label shown
  bool apply = false;
  bool clear = false;
};

struct RuleCounts {
  std::size_t countries, asns, watched;
  std::string filters;  // the filter count as the pill shows it
};

float badge_height() { return font_height(ui_fonts().small_text) + 4; }

// The height of the pill's row of contents, without its margins.
float counts_row_height(bool allowlist_mode) {
  return std::max({DOT_SIZE, ImGui::GetTextLineHeight(), allowlist_mode ? badge_height() : 0.0f});
}

void draw_allowlist_badge(float row_top, float row_height) {
  ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x + BADGE_GAP);
  ui::centre_in_row(row_top, row_height, badge_height());
  ui::FrameStyle style{BADGE_FILL, 255, COLOR_BLOCKED, 0.5f, 10, 6, 6, 2, 2, false};
  ui::begin_framed_group(style);
  ImGui::PushStyleColor(ImGuiCol_Text, COLOR_BLOCKED.vec4());
  ui::small_text("Allowlist mode");
  ImGui::PopStyleColor();
  ui::end_framed_group();
}

// The pill's contents, one row centred on its tallest item.
void draw_rule_counts(const ProtectionStatus& status, const RuleCounts& counts, bool allowlist_mode) {
  const float text = ImGui::GetTextLineHeight();
  const float row_height = counts_row_height(allowlist_mode);
  const float row_top = ImGui::GetCursorPosY();

  ui::centre_in_row(row_top, row_height, DOT_SIZE);
  ImGui::Dummy(ImVec2(DOT_SIZE, DOT_SIZE));
  const ImVec2 centre((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                      (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
  ImGui::GetWindowDrawList()->AddCircleFilled(centre, DOT_RADIUS, status.dot.u32());

  ImGui::SameLine();
  ui::centre_in_row(row_top, row_height, text);
  ui::coloured_text(status.word, status.word_colour);
  ImGui::SameLine();
  ui::centre_in_row(row_top, row_height, text);
  ui::coloured_text(fmt::format("· {} countries · {} ISPs blocked · {} watched", counts.countries, counts.asns,
                                counts.watched),
                    MUTED_TEXT);
  ImGui::SameLine();
  ui::centre_in_row(row_top, row_height, font_height(ui_fonts().mono));
  ImGui::PushStyleColor(ImGuiCol_Text, MUTED_TEXT.vec4());
  ui::mono_text(counts.filters);
  ImGui::PopStyleColor();
  if (allowlist_mode) draw_allowlist_badge(row_top, row_height);
}

struct ToolButton {
  const char* label;
  const char* hover;
  bool enabled;
  bool* pressed;
};

// The toolbar's buttons, from the right edge leftwards: "About" is rightmost. The pause button's
// label is chosen from `paused`, and a click on it asks for the command that label names.
std::vector<ToolButton> toolbar_buttons(const FirewallApp& app, bool paused, ToolbarRequests& requests,
                                        bool& pause_pressed) {
  const FilterEngineTexts& filters = app.platform.texts.filters;
  return {
      {"About", "Version, build date, and attributions.", true, &requests.about},
      {"Settings", "Open the preferences dialog (allowlist, baseline, publishers, updates).", true,
       &requests.settings},
      {"Update threat lists", "Download Spamhaus / FireHOL threat lists now.", !threat_list_update_running(app),
       &requests.update_lists},
      {"Update Lokar", "Fetch a newer DB-IP country / ASN table (not yet implemented).", true,
       &requests.update_lokar},
      {paused ? "Resume" : "Pause blocking", filters.pause_hover.c_str(), true, &pause_pressed},
      app.apply_pending
          ? ToolButton{"Apply now (pending)", filters.apply_hover.c_str(), true, &requests.apply}
          : ToolButton{"Apply now", "Nothing to apply — the engine already reflects the current blocklist.", false,
                       &requests.apply},
      {filters.clear_button.c_str(), filters.clear_hover.c_str(), true, &requests.clear},
  };
}

float toolbar_width(const std::vector<ToolButton>& buttons) {
  float width = 0;
  for (const ToolButton& b : buttons) width += ui::button_size(b.label).x;
  return width + ImGui::GetStyle().ItemSpacing.x * static_cast<float>(buttons.size() - 1);
}

// The toolbar at the right end of a row, and the status text left of it, cut with an ellipsis
// where it would reach `left` (window x); its hover text is then the whole text.
void draw_toolbar(const std::vector<ToolButton>& buttons, const std::string& status_line, float left, float row_top,
                  float row_height) {
  ui::RightToLeft row(row_top, row_height);
  for (const ToolButton& b : buttons) {
    row.place(ui::button_size(b.label));
    ImGui::BeginDisabled(!b.enabled);
    *b.pressed = ui::button(b.label);
    ImGui::EndDisabled();
    ui::hover_text(b.hover, ImGuiHoveredFlags_AllowWhenDisabled);
  }
  if (status_line.empty()) return;
  const ImVec2 status = ui::text_size(status_line.c_str());
  const float toolbar_left = ImGui::GetWindowContentRegionMax().x - toolbar_width(buttons);
  const float room = toolbar_left - STATUS_GAP - ImGui::GetStyle().ItemSpacing.x - left;
  if (room <= 0) return;
  const ImVec2 size(std::min(status.x, room), status.y);
  row.gap(STATUS_GAP);
  row.place(size);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));  // weak text
  ui::elided_text(status_line, std::nullopt, nullptr, size);
  ui::trace_item("##status_line");
  ImGui::PopStyleColor();
  if (size.x < status.x) ui::hover_text(status_line);
}

void carry_out(FirewallApp& app, const ToolbarRequests& requests) {
  if (requests.about) app.show_about = true;
  if (requests.settings) app.show_settings = true;
  if (requests.update_lists) start_threat_list_update(app);
  if (requests.update_lokar) app.status_line = "Lokar update not implemented yet";
  if (requests.pause) set_blocking_paused(app, *requests.pause);
  if (requests.apply) apply_pending_rules(app);
  if (requests.clear) clear_wfp_filters(app);
}

}  // namespace

void top_panel_contents(FirewallApp& app) {
  // Read once: an engine may start filtering while the window runs.
  const std::string not_filtering = app.wfp.status->not_filtering();
  const bool nothing_filtered = !not_filtering.empty();
  std::string filters = fmt::format(fmt::runtime(app.platform.texts.filters.filter_count),
                                    app.wfp.status->filter_count.load());
  if (nothing_filtered) filters += NONE_IN_FORCE;
  RuleCounts counts{};
  bool allowlist_mode = false;
  {
    // Three lengths and a flag: read in place rather than copying the rule set every frame.
    const auto state = app.settings->read();
    counts = {state->blocklist.countries.size(), state->blocklist.asns.size(), state->blocklist.watch.size(),
              std::move(filters)};
    allowlist_mode = state->config.allowlist_mode;
  }
  const ProtectionStatus status = protection_status(*app.wfp.status, nothing_filtered);

  const float pill_height = counts_row_height(allowlist_mode) + 8;  // the margins above and below
  const float row_height = std::max({font_height(ui_fonts().heading), pill_height, ImGui::GetFrameHeight()});
  const float row_top = ImGui::GetCursorPosY();

  ui::centre_in_row(row_top, row_height, font_height(ui_fonts().heading));
  ui::heading_text("Harrowmark");
  ImGui::SameLine(0, TITLE_GAP);

  ui::centre_in_row(row_top, row_height, pill_height);
  ui::begin_framed_group(ui::card_style(14, 10, 4));
  draw_rule_counts(status, counts, allowlist_mode);
  const ImRect pill = ui::end_framed_group();

  // The whole pill, counts included, opens the "Blocked" tab.
  ImGui::SetCursorScreenPos(ImVec2(pill.Min.x, ImGui::GetWindowPos().y + row_top));
  const bool open_blocked =
      ImGui::InvisibleButton("##pill", ImVec2(pill.GetWidth() + ImGui::GetStyle().ItemSpacing.x, PILL_CLICK_HEIGHT));
  ui::trace_item("##pill");
  if (nothing_filtered) {
    ui::hover_text(fmt::format("{}\n{}", PILL_HOVER, not_filtering_line(not_filtering)));
  } else {
    ui::hover_text(PILL_HOVER);
  }

  // Title, pill and toolbar share one row when the window is wide enough for them and for the
  // status text's least room; else the toolbar and the status text take a row of their own
  // under them. The status text fills the room left of the toolbar, so the bar's height does not
  // change with it.
  ToolbarRequests requests;
  bool pause_pressed = false;
  // Read once: the worker may change the cell while the frame runs.
  const bool paused = app.wfp.status->paused;
  const std::vector<ToolButton> buttons = toolbar_buttons(app, paused, requests, pause_pressed);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float pill_right = pill.Max.x - ImGui::GetWindowPos().x + style.ItemSpacing.x;
  float toolbar_top = row_top;
  float toolbar_height = row_height;
  float toolbar_left = pill_right;
  const float status_room = STATUS_MIN_EMS * ImGui::GetFontSize() + STATUS_GAP + style.ItemSpacing.x;
  if (pill_right + status_room + toolbar_width(buttons) > ImGui::GetWindowContentRegionMax().x) {
    toolbar_top = row_top + row_height + style.ItemSpacing.y;
    toolbar_height = ImGui::GetFrameHeight();
    toolbar_left = ImGui::GetWindowContentRegionMin().x;
  }
  // While a change waits for another session's transaction the status text says so; the last
  // message is back once it no longer waits.
  const std::string& status_text =
      app.wfp.status->waiting_for_engine ? app.platform.texts.filters.waiting : app.status_line;
  draw_toolbar(buttons, status_text, toolbar_left, toolbar_top, toolbar_height);
  if (pause_pressed) requests.pause = !paused;

  if (open_blocked) app.current_tab = MainTab::Blocked;
  carry_out(app, requests);
}

}  // namespace hm
