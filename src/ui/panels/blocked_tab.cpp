/*
 * Draws the Blocked tab from a snapshot of the blocklist: a header with the count of blocked
 * countries and the Clear all, Import and Export buttons, the blocked countries each with an
 * unblock button, and one card per app or folder rule with its filter estimate and a Remove
 * button. Every control only sets a field in BlockedTabRequests, and each request is carried out
 * after the widgets that raise it: file dialogs open in the same frame, an app rule is removed
 * after all cards are drawn, and country unblocks run once the scrolling child has closed. All
 * parts of the frame read the same snapshot.
 */
#include "ui/panels/blocked_tab.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/blocked_rules.hpp"
#include "app/missing_program_notes.hpp"
#include "app/rule_dialogs.hpp"
#include "ui/framed_group.hpp"
#include "ui/panels/panel_widgets.hpp"
#include "ui/text_fit.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

// Corner radius and inner padding of each app rule card; the X margin is also taken off the right
// edge the card's Remove button aligns to.
constexpr float CARD_ROUNDING = 4, CARD_MARGIN_X = 8, CARD_MARGIN_Y = 6;

// What the tab's controls asked for in this frame.
struct BlockedTabRequests {
  bool clear = false;
  bool import = false;
  bool export_file = false;
  bool add_exe = false;
  bool add_folder = false;
  // Country codes to unblock, collected over the whole list and applied together after drawing.
  std::vector<std::string> unblock;
  // One rule per frame; a later card's press would overwrite an earlier one.
  std::optional<BlockedAppRow> remove;
};

void blocklist_file_buttons(BlockedTabRequests& requests, float right_edge) {
  ui::right_aligned_buttons(
      {{"Clear all", "Remove every country and app from the blocklist.", &requests.clear},
       {"Import…", "Load a blocklist JSON. You'll be asked to merge or replace.", &requests.import},
       {"Export…", "Export to blocklist-YYYYMMDD.json for sharing or backup.", &requests.export_file}},
      right_edge);
}

// The header row: how many countries are blocked, and the file buttons at its right end.
void blocked_countries_section(const Blocklist& rules, BlockedTabRequests& requests) {
  // Taken before the text is drawn, so the buttons align to the row's full right end.
  const float right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  // Only the labels matter for measuring, so the hover texts and flag pointers are left null.
  const float buttons = ui::row_buttons_width({{"Clear all", nullptr, nullptr},
                                               {"Import…", nullptr, nullptr},
                                               {"Export…", nullptr, nullptr}});
  const std::string text = rules.countries.empty()
                               ? std::string("No countries blocked. Right-click a country on the map to toggle.")
                               : fmt::format("{} countries blocked", rules.countries.size());
  // A text too long for the room left of the buttons wraps rather than pushing them away.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(1.0f, ImGui::GetContentRegionAvail().x - buttons -
                                                                         ImGui::GetStyle().ItemSpacing.x));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  blocklist_file_buttons(requests, right_edge);
}

void blocked_country_row(const FirewallApp& app, const std::string& code, BlockedTabRequests& requests) {
  bool unblock = false;
  // The label pairs the code with the map's display name, as in "FR — " followed by the name for
  // FR.
  ui::button_row({{.text = fmt::format("{} — {}", code, country_display_name(*app.world_map, code)),
                   .stays = true,
                   .hover = fmt::format("Blocked by country rule: {}", code)}},
                 {{"remove", "Unblock this country", &unblock}});
  // Collected rather than applied, so all unblocks run at once after the child window closes.
  if (unblock) requests.unblock.push_back(code);
}

// The buttons hold c_str pointers into the platform texts, so they stay valid only as long as
// programs does.
std::vector<ui::RowButton> add_app_rule_buttons(const ProgramFileTexts& programs, BlockedTabRequests& requests) {
  return {{"Add folder…", programs.block_folder_hover.c_str(), &requests.add_folder},
          {programs.add_button.c_str(), programs.block_hover.c_str(), &requests.add_exe}};
}

void apps_section_header(const ProgramFileTexts& programs, BlockedTabRequests& requests) {
  ui::button_row({{.text = "Managed in Watch & Alerts", .style = ui::TextStyle::Weak, .stays = true}},
                 add_app_rule_buttons(programs, requests));
}

void app_rule_card_header(std::string_view kind_word, const BlockedAppRow& row, std::uint64_t estimate,
                          const std::string& summary) {
  ui::kind_badge(kind_word);
  ImGui::SameLine();
  ImGui::TextUnformatted(row.path.c_str());
  ui::hover_text(fmt::format("Blocked (watch rule) — {} filter(s), {}", estimate, summary));
}

ui::RowButton remove_rule_button(bool& pressed) {
  return {"Remove", "Remove this rule. Undo will be available for 6 s.", &pressed};
}

// One line: the summary yields first, then the filter count down to its number.
void app_rule_row(std::uint64_t estimate, const std::string& summary, const BlockedAppRow& row,
                  std::optional<BlockedAppRow>& remove, bool capped, bool program_missing, float right_edge) {
  const std::string filters = fmt::format("filters: {}", estimate);
  const std::string described = fmt::format("· {}", summary);
  // Cut order as the row narrows: the count can shrink only down through its first number, the
  // summary down to its first five characters.
  std::vector<ui::RowText> texts{
      {.text = filters,
       .style = ui::TextStyle::Weak,
       .rank = 2,
       .keep = ui::through_first_number(filters),
       .stays = true},
      {.text = described, .style = ui::TextStyle::Weak, .keep = ui::first_characters(described, 5)}};
  // Shown only when folder_scan_capped reports that the folder's scan was cut short.
  if (capped)
    texts.push_back({.text = "· cap 2000 hit", .style = ui::TextStyle::Small, .colour = COLOR_BLOCKED, .rank = 1});
  if (program_missing) texts.push_back(ui::missing_program_text());
  bool pressed = false;
  ui::button_row(texts, {remove_rule_button(pressed)}, right_edge);
  // A copy of the row goes out; the caller removes it only after every card is drawn.
  if (pressed) remove = row;
}

void app_rule_card(const FirewallApp& app, const BlockedAppRow& row, std::optional<BlockedAppRow>& remove) {
  // Worked out once and used in both the header's hover text and the row.
  const std::uint64_t estimate = filter_estimate(row, app.folder_rules);
  const std::string summary = rule_summary(row);
  // The margin comes off here because the card's buttons must end inside its padding, not at the
  // panel edge.
  const float right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x - CARD_MARGIN_X;
  ui::FrameStyle style = ui::card_style(CARD_ROUNDING, CARD_MARGIN_X, CARD_MARGIN_Y);
  style.full_width = true;
  ui::begin_framed_group(style);
  // Folders get a fixed "folder" badge; files use the platform's word for a program.
  app_rule_card_header(row.is_folder ? "folder" : app.platform.texts.programs.badge, row, estimate, summary);
  app_rule_row(estimate, summary, row, remove, folder_scan_capped(row, app.folder_rules),
               program_missing(app, row.path), right_edge);
  ui::end_framed_group();
}

void app_rule_cards(FirewallApp& app, const Blocklist& rules, BlockedTabRequests& requests) {
  // Built each frame from the snapshot, with the platform filesystem.
  const std::vector<BlockedAppRow> rows = blocked_app_rows(rules, *app.platform.fs);
  if (rows.empty()) {
    ui::weak_text(app.platform.texts.programs.no_app_rules);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Every card has a Remove button with the same label, so the index as ID keeps them apart.
    ImGui::PushID(static_cast<int>(i));
    app_rule_card(app, rows[i], requests.remove);
    ImGui::PopID();
  }
  // Applied after the loop, so all cards drew from the same list and at most one rule changes per
  // frame.
  if (requests.remove) remove_app_rule(app, *requests.remove);
}

void rule_lists(FirewallApp& app, const Blocklist& rules, BlockedTabRequests& requests) {
  ui::heading_text("Countries");
  for (std::size_t i = 0; i < rules.countries.size(); ++i) {
    // Country rows likewise share their button labels, so the index keeps their IDs apart.
    ImGui::PushID(static_cast<int>(i));
    blocked_country_row(app, rules.countries[i], requests);
    ImGui::PopID();
  }
  ui::spaced_separator(6);
  ui::heading_text("Apps");
  apps_section_header(app.platform.texts.programs, requests);
  // The Add buttons act right after the header, before the cards, through the same file dialog
  // slot that Import and Export use.
  if (requests.add_exe) open_file_dialog(app, app.blocked_view.file_dialog, FileDialogPurpose::BlockExe);
  if (requests.add_folder) open_file_dialog(app, app.blocked_view.file_dialog, FileDialogPurpose::BlockFolder);
  app_rule_cards(app, rules, requests);
}

}  // namespace

void draw_blocked_tab(FirewallApp& app) {
  BlockedTabRequests requests;
  // Texts wrap at the panel's edge rather than run past it.
  ImGui::PushTextWrapPos(0.0f);
  // A copy for this frame; the header, both lists and the card rows all read from it.
  const Blocklist rules = blocklist_snapshot(*app.settings);
  blocked_countries_section(rules, requests);
  if (app.last_rule_change) {
    // Whole seconds since the last rule change on the monotonic clock; duration_cast truncates, so
    // 7.9 s shows as 7 s.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(app.platform.mono_clock() - *app.last_rule_change);
    ui::weak_text(fmt::format("Saved · {} s ago", age.count()));
  }
  if (requests.export_file) open_file_dialog(app, app.blocked_view.file_dialog, FileDialogPurpose::ExportBlocklist);
  if (requests.import) open_file_dialog(app, app.blocked_view.file_dialog, FileDialogPurpose::ImportBlocklist);
  // Clear all does nothing to the rules here; it only sets app.confirm_clear_all.
  if (requests.clear) app.confirm_clear_all = true;
  ImGui::PopTextWrapPos();

  // Only the rule lists scroll; the header and the saved line stay above them.
  ImGui::BeginChild("##blocked_rules");
  ImGui::PushTextWrapPos(0.0f);
  rule_lists(app, rules, requests);
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
  // Runs after EndChild, with every code collected from this frame's country rows.
  unblock_countries(app, requests.unblock);
}

}  // namespace hm
