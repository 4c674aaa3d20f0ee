/*
 * Draws the Watch and alerts tab: the watch list, a baseline card whose content follows the
 * baseline mode, and a list of alert cards with action buttons. Presses are gathered into request
 * structs while drawing. They are acted on only after the framed group closes, or for alerts after
 * the whole list, so the alert view is not changed while it is iterated. An alert card out of view
 * becomes a dummy as tall as its last measured height. These heights are kept per index in
 * app.watch_alerts_view across frames.
 */
#include "ui/panels/watch_alerts_tab.hpp"

#include <imgui.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/alert_actions.hpp"
#include "app/baseline_actions.hpp"
#include "app/not_filtering.hpp"
#include "ui/fonts.hpp"
#include "ui/framed_group.hpp"
#include "ui/panels/panel_widgets.hpp"
#include "ui/text_fit.hpp"
#include "ui/panels/watch_list_section.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr float BASELINE_CARD_ROUNDING = 6, BASELINE_CARD_MARGIN_X = 10, BASELINE_CARD_MARGIN_Y = 8;
constexpr float ALERT_CARD_ROUNDING = 6, ALERT_CARD_MARGIN_X = 8, ALERT_CARD_MARGIN_Y = 6;
constexpr float SPACE_AFTER_ALERT = 4;
constexpr Rgb SEVERITY_TEXT{255, 255, 255};

// Presses in the card, carried out only after its framed group ends.
struct BaselineRequests {
  bool start_learning = false;
  bool start_enforcing = false;
  bool relearn = false;
};

void baseline_title(std::string_view title, const std::string& count) {
  ImGui::AlignTextToFramePadding();
  ui::strong_text(title);
  ImGui::SameLine();
  ui::weak_text(count);
}

// The progress bar spans the card's inner width.
void learning_bar(const BaselineCfg& baseline, UtcTime now) {
  // Dereferences learn_until, so this is only called when it is set.
  const LearningProgress progress = learning_progress(*baseline.learn_until, baseline.learn_days, now);
  // Leaves the card's right margin free, so the bar ends at the card's inner edge.
  const float width = ImGui::GetContentRegionAvail().x - BASELINE_CARD_MARGIN_X;
  ImGui::ProgressBar(progress.fill, ImVec2(width, 0), progress.text.c_str());
}

void baseline_card(FirewallApp& app) {
  const BaselineCfg baseline = config_snapshot(*app.settings).baseline;
  // The object lock() returns is a temporary, so it lasts only for this statement while the count
  // is read.
  const std::size_t profiles = app.alert_engine->lock()->baseline.apps.size();
  const UtcTime now = app.platform.utc_clock();
  BaselineRequests requests;
  ui::FrameStyle style = ui::card_style(BASELINE_CARD_ROUNDING, BASELINE_CARD_MARGIN_X, BASELINE_CARD_MARGIN_Y);
  // The card spans the full width only while the progress bar is shown.
  style.full_width = baseline.mode == BaselineMode::Learning && baseline.learn_until.has_value();
  ui::begin_framed_group(style);
  switch (baseline.mode) {
    case BaselineMode::Off: {
      // The button at the row's right end, whatever the count.
      const std::string count = fmt::format("· {} apps learned", profiles);
      ui::button_row({{.text = "Baseline: Off", .style = ui::TextStyle::Strong, .rank = 1, .stays = true},
                      {.text = count, .style = ui::TextStyle::Weak, .keep = ui::through_first_number(count)}},
                     {{"Start learning", nullptr, &requests.start_learning}},
                     ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x - BASELINE_CARD_MARGIN_X);
      break;
    }
    case BaselineMode::Learning:
      baseline_title("Baseline: Learning", fmt::format("· {} apps learned", profiles));
      if (baseline.learn_until) learning_bar(baseline, now);
      requests.start_enforcing = ui::button("Start enforcing now");
      break;
    case BaselineMode::Enforcing:
      baseline_title("Baseline: Enforcing", fmt::format("· {} apps in baseline", profiles));
      requests.relearn = ui::button("Re-learn");
      break;
  }
  ui::end_framed_group();
  // Acted on only after end_framed_group, so changing the mode never leaves the group open.
  if (requests.start_learning) start_learning(app);
  if (requests.start_enforcing) start_enforcing_now(app);
  if (requests.relearn) relearn(app);
}

void severity_badge(std::uint8_t severity) {
  ui::FrameStyle style;
  // Severity 3 and above get the blocked colour, lower ones the warning colour.
  style.fill = severity >= 3 ? COLOR_BLOCKED : COLOR_WARN;
  style.rounding = 4;
  style.margin_left = style.margin_right = 6;
  style.margin_top = style.margin_bottom = 1;
  ui::begin_framed_group(style);
  ImGui::PushStyleColor(ImGuiCol_Text, SEVERITY_TEXT.vec4());
  ui::mono_text(std::to_string(severity));
  ImGui::PopStyleColor();
  ui::end_framed_group();
}

// A text of a card's row kept whole: after the row's last item while it fits before the card's
// inner edge, else at the start of the next line.
void row_text(std::string_view text, void (*draw)(std::string_view), ImFont* font = nullptr) {
  if (font) ImGui::PushFont(font);
  // Measured in the font the text is drawn in, so the wrap decision matches the drawn width.
  const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  if (font) ImGui::PopFont();
  // The card's right margin is reserved, so a text never runs into the card's edge.
  ui::same_line_or_wrap(width, ALERT_CARD_MARGIN_X);
  draw(text);
}

void plain_text(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

void alert_title_row(const Alert& alert, bool nothing_filtered) {
  severity_badge(alert.severity);
  row_text(alert_kind_label(alert.kind), ui::strong_text);
  row_text(format_utc(alert.ts, "%H:%M:%S"), ui::weak_text);
  row_text(alert_status_text(alert.status, nothing_filtered), ui::weak_text);
}

void alert_connection_row(const Alert& alert) {
  plain_text(alert.process_name);
  row_text("→", ui::weak_text);
  // The mono font is passed so the address is measured as it is drawn.
  row_text(fmt::format("{}:{}", to_string(alert.remote), alert.remote_port), ui::mono_text, ui_fonts().mono);
  row_text(alert.country ? *alert.country : "?", ui::weak_text);
  if (alert.org) row_text(shortened_org(*alert.org), ui::weak_text);
}

void alert_buttons(const Alert& alert, AlertActionRequests& requests) {
  constexpr float reserve = ALERT_CARD_MARGIN_X;
  // A plain button, so it starts the row that the buttons after it continue or wrap.
  if (ui::button("Allow once")) requests.allow_once_id = alert.id;
  if (ui::row_button("Add to baseline", reserve)) requests.add_to_baseline_id = alert.id;
  // A pseudo owner or an unreadable path is no file a rule could name.
  const bool blockable = !is_pseudo_owner(alert.exe_path) && alert.exe_path != UNREADABLE_PATH;
  // The button is only drawn for a blockable executable, because the && stops before row_button.
  if (blockable && ui::row_button("Block app", reserve)) requests.block_app_id = alert.id;
  if (names_an_executable(alert.exe_path)) {
    if (ui::row_button("Watch this app", reserve)) requests.watch_exe_path = alert.exe_path;
    // Attaches to the last item, the "Watch this app" button.
    ui::hover_text("Add to the watch list (observed; snapshot-based).");
  }
  if (alert.country && ui::row_button("Block country", reserve)) requests.block_country_id = alert.id;
  if (alert.asn && ui::row_button("Block ASN", reserve)) requests.block_asn_id = alert.id;
}

void alert_card(const Alert& alert, bool nothing_filtered, AlertActionRequests& requests) {
  // Every card as wide as the list, whatever its texts.
  ui::FrameStyle style = ui::card_style(ALERT_CARD_ROUNDING, ALERT_CARD_MARGIN_X, ALERT_CARD_MARGIN_Y);
  style.full_width = true;
  ui::begin_framed_group(style);
  alert_title_row(alert, nothing_filtered);
  alert_connection_row(alert);
  alert_buttons(alert, requests);
  ui::end_framed_group();
  ImGui::Dummy(ImVec2(0, SPACE_AFTER_ALERT));
}

// Every alert has a card; a card out of view only takes the room it took when last laid out
// (as much as the card before it when it never was), which keeps a list of a thousand cheap.
void alert_list(FirewallApp& app, AlertActionRequests& requests) {
  // The frame's copy is not changed while drawing: the requests are carried out afterwards.
  const std::vector<Alert>& alerts = app.alert_view;
  const bool idle = nothing_filtered(app);
  if (alerts.empty()) {
    ui::weak_text("No alerts yet.");
    return;
  }
  std::vector<float>& heights = app.watch_alerts_view.alert_card_heights;
  // Keeps the heights already measured, and gives new indices 0, meaning not yet laid out. Heights
  // follow positions in the list, not alert ids.
  heights.resize(alerts.size(), 0);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  ImGui::BeginChild("##alerts");
  ImGui::PushTextWrapPos(0.0f);
  float last_height = 0;
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    const float top = ImGui::GetCursorScreenPos().y;
    // A card never measured borrows the last known height, for example that of the card just
    // before it.
    const float known = heights[i] > 0 ? heights[i] : last_height;
    // ItemSpacing is added after the dummy, so it is made spacing shorter. A card measured at 80
    // with spacing 4 becomes a 76-high dummy plus 4, which keeps the scroll extent unchanged.
    if (known > spacing && !ImGui::IsRectVisible(ImVec2(1, known))) {
      ImGui::Dummy(ImVec2(1, known - spacing));
    } else {
      ImGui::PushID(static_cast<int>(i));
      alert_card(alerts[i], idle, requests);
      ImGui::PopID();
      // The height includes the space after the card and the item spacing, which is why the dummy
      // subtracts it.
      heights[i] = ImGui::GetCursorScreenPos().y - top;
    }
    // A skipped card keeps passing its borrowed height on, so a long unmeasured run keeps one
    // height.
    last_height = heights[i] > 0 ? heights[i] : known;
  }
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
}

}  // namespace

void draw_watch_alerts_tab(FirewallApp& app) {
  // Texts wrap at the panel's edge rather than run past it.
  ImGui::PushTextWrapPos(0.0f);
  draw_watch_list(app);
  ImGui::Separator();
  baseline_card(app);
  ImGui::Separator();
  AlertActionRequests requests;
  alert_list(app, requests);
  ImGui::PopTextWrapPos();
  // Run after the list's child window ends, once every card has been drawn from an unchanged alert
  // view.
  carry_out_alert_actions(app, requests);
}

}  // namespace hm
