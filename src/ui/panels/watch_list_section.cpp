/*
 * Draws the watch list: a header with the entry count and two add buttons, then a scrolling area
 * holding one card per watch entry followed by one card per legacy blocked app. Everything is read
 * from a single copy of the blocklist taken at the start of the call. Controls never change the
 * settings while they draw; each click is noted in a WatchListRequests value, which is passed to
 * carry_out_watch_list_requests together with that same copy once the child area has ended. The
 * area's height comes from the cards' height measured in the previous frame, so a short list
 * shrinks the area and a long one scrolls.
 */
#include "ui/panels/watch_list_section.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include <fmt/format.h>

#include "app/blocked_rules.hpp"
#include "app/missing_program_notes.hpp"
#include "app/rule_dialogs.hpp"
#include "app/watch_list.hpp"
#include "config/path_match.hpp"
#include "ui/framed_group.hpp"
#include "ui/panels/panel_widgets.hpp"
#include "ui/text_fit.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

// The list area never grows beyond this height; further cards scroll inside it.
constexpr float LIST_MAX_HEIGHT = 220;
constexpr float CARD_ROUNDING = 4, CARD_MARGIN_X = 8, CARD_MARGIN_Y = 6;
constexpr float POLICY_COMBO_WIDTH = 100;

struct PolicyChoice {
  WatchPolicy::Mode mode;
  const char* name;
};
// The order of this table is the order of the combo's items, and policy_name looks names up in the
// same table.
constexpr std::array<PolicyChoice, 3> POLICY_CHOICES = {{{WatchPolicy::Mode::BlockAll, "BlockAll"},
                                                         {WatchPolicy::Mode::AllowOnly, "AllowOnly"},
                                                         {WatchPolicy::Mode::Watch, "Watch"}}};

const char* policy_name(WatchPolicy::Mode mode) {
  for (const PolicyChoice& choice : POLICY_CHOICES)
    if (choice.mode == mode) return choice.name;
  // A mode not in the table gives an empty combo preview.
  return "";
}

// The tab offers no editor for AllowOnly's lists, so a chosen AllowOnly starts with none.
WatchPolicy chosen_policy(WatchPolicy::Mode mode) {
  switch (mode) {
    case WatchPolicy::Mode::BlockAll: return WatchPolicy::block_all();
    case WatchPolicy::Mode::AllowOnly: return WatchPolicy::allow_only({}, {});
    case WatchPolicy::Mode::Watch: return WatchPolicy::watch();
  }
  // Reached only when the mode holds a value outside the three cases; it falls back to a Watch
  // policy.
  return WatchPolicy::watch();
}

// "Add folder…" at the right end, "Add exe…" to its left; the dialogs open after the row.
void add_watch_buttons(FirewallApp& app, const std::vector<ui::RowText>& texts) {
  bool add_folder = false, add_exe = false;
  const ProgramFileTexts& programs = app.platform.texts.programs;
  ui::button_row(texts, {{"Add folder…", "Add a folder as a Watch entry (observed; snapshot-based).", &add_folder},
                         {programs.add_button.c_str(), programs.watch_hover.c_str(), &add_exe}});
  if (add_exe) open_file_dialog(app, app.watch_alerts_view.file_dialog, FileDialogPurpose::WatchExe);
  if (add_folder) open_file_dialog(app, app.watch_alerts_view.file_dialog, FileDialogPurpose::WatchFolder);
}

// Legacy blocked apps are listed with the entries they become at the next start.
void watch_list_header(FirewallApp& app, const Blocklist& rules) {
  // Legacy blocked apps are counted too; for example, 3 watch entries and 2 blocked apps give "· 5
  // entries".
  const std::string count = fmt::format("· {} entries", rules.watch.size() + rules.blocked_apps.size());
  add_watch_buttons(app, {{.text = "Watch list", .style = ui::TextStyle::Strong, .rank = 1, .stays = true},
                          {.text = count, .style = ui::TextStyle::Weak, .keep = ui::through_first_number(count)}});
}

void watch_entry_title(const FirewallApp& app, const WatchEntry& entry) {
  // The badge reads "folder" when rule_names_folder judges the entry's kind and path, checked
  // against the file system, to name a folder; otherwise it shows the platform's program badge.
  ui::kind_badge(rule_names_folder(entry.kind, entry.path, *app.platform.fs) ? "folder"
                                                                          : app.platform.texts.programs.badge);
  ImGui::SameLine();
  // A label, when set, replaces the path as the card's title.
  ui::small_text(entry.label ? *entry.label : entry.path);
}

void policy_combo(const WatchEntry& entry, WatchListRequests& requests) {
  // The "##" prefix hides the id from the combo's visible text, and the entry id gives each card's
  // combo its own id.
  const std::string id = fmt::format("##watch-policy-{}", entry.id);
  ImGui::SetNextItemWidth(POLICY_COMBO_WIDTH);
  const bool open = ImGui::BeginCombo(id.c_str(), policy_name(entry.policy.mode));
  ui::trace_item(id.c_str());
  // When the combo is closed its items are skipped, and EndCombo must then not be called.
  if (!open) return;
  for (const PolicyChoice& choice : POLICY_CHOICES) {
    const bool current = choice.mode == entry.policy.mode;
    // Choosing the current mode again queues nothing, so re-selecting AllowOnly does not replace
    // its lists with the empty ones chosen_policy builds.
    if (ui::selectable(choice.name, current) && !current)
      requests.policy_changes.emplace_back(entry.id, chosen_policy(choice.mode));
  }
  ImGui::EndCombo();
}

// The policy, then one line: the state, which yields first, the deviations of today and, for a
// Watch entry, "auto-block" at the right end.
void watch_entry_row(const WatchEntry& entry, UtcTime now, std::uint64_t deviations, bool program_missing,
                     WatchListRequests& requests, float right_edge) {
  policy_combo(entry, requests);
  ImGui::SameLine();
  const std::string state = fmt::format("· {}", snapshot_state_text(entry, now));
  std::vector<ui::RowText> texts{
      {.text = state, .style = ui::TextStyle::Weak, .keep = ui::first_characters(state, 3)}};
  // The deviation text appears only for a count above zero; a count of 4 gives "· 4 deviations
  // today" in the blocked colour.
  if (deviations > 0) {
    const std::string today = fmt::format("· {} deviations today", deviations);
    texts.push_back({.text = today,
                     .style = ui::TextStyle::Small,
                     .colour = COLOR_BLOCKED,
                     .rank = 1,
                     .keep = ui::through_first_number(today)});
  }
  if (program_missing) texts.push_back(ui::missing_program_text());
  std::vector<ui::RowButton> controls;
  // The toggle edits a local copy of the flag, because the entry is const; the new value reaches
  // the settings only through auto_block_changes, and only when the button reports a change.
  bool auto_block = entry.auto_block_deviations, changed = false;
  // Only Watch entries offer auto-block; BlockAll and AllowOnly cards have no toggle.
  if (entry.policy.mode == WatchPolicy::Mode::Watch)
    controls.push_back({"auto-block", nullptr, &changed, true, &auto_block});
  ui::button_row(texts, controls, right_edge);
  if (changed) requests.auto_block_changes.emplace_back(entry.id, auto_block);
}

void watch_entry_buttons(const WatchEntry& entry, WatchListRequests& requests) {
  // Each request field holds a single id, so a later click in the same frame would replace an
  // earlier one of the same kind.
  if (ui::button("Take snapshot")) requests.take_snapshot_id = entry.id;
  ImGui::SameLine();
  if (ui::button("Re-snapshot")) requests.re_snapshot_id = entry.id;
  ImGui::SameLine();
  if (ui::button("Remove")) requests.remove_id = entry.id;
}

void watch_entry_card(const FirewallApp& app, const WatchEntry& entry, UtcTime now,
                      const std::map<std::uint64_t, std::uint64_t>& deviations, WatchListRequests& requests) {
  // Entries without deviations today are absent from the map and are shown with a count of 0.
  const auto count = deviations.find(entry.id);
  // Computed before the card's frame begins: the area's right edge less the card's side margin,
  // which is where the row's right-aligned items end.
  const float right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x - CARD_MARGIN_X;
  ui::begin_framed_group(ui::card_style(CARD_ROUNDING, CARD_MARGIN_X, CARD_MARGIN_Y));
  watch_entry_title(app, entry);
  watch_entry_row(entry, now, count == deviations.end() ? 0 : count->second, program_missing(app, entry.path),
                  requests, right_edge);
  watch_entry_buttons(entry, requests);
  ui::end_framed_group();
}

// A blocked app of an alert's "Block app" (or an import): it has no snapshot or policy to
// change until the next start makes it a watch entry, only its removal.
void legacy_block_card(const FirewallApp& app, const AppBlock& block, WatchListRequests& requests) {
  // legacy_block_row gives the path, the folder flag and the summary that the card shows.
  const BlockedAppRow row = legacy_block_row(block, *app.platform.fs);
  ui::begin_framed_group(ui::card_style(CARD_ROUNDING, CARD_MARGIN_X, CARD_MARGIN_Y));
  ui::kind_badge(row.is_folder ? "folder" : app.platform.texts.programs.badge);
  ImGui::SameLine();
  ui::small_text(row.path);
  ui::weak_text(fmt::format("Blocked app · {} · becomes a watch entry at the next start", rule_summary(row)));
  if (program_missing(app, row.path)) ui::missing_program_note();
  // Removal of a blocked app is requested with its whole row rather than an id.
  if (ui::button("Remove")) requests.remove_legacy = row;
  ui::end_framed_group();
}

}  // namespace

void draw_watch_list(FirewallApp& app) {
  // The cards are drawn from this copy, and the same copy goes to carry_out_watch_list_requests,
  // so requests are carried out against the list that was shown.
  const Blocklist rules = blocklist_snapshot(*app.settings);
  watch_list_header(app, rules);
  // With nothing to list, the area is skipped and there are no requests to carry out.
  if (rules.watch.empty() && rules.blocked_apps.empty()) {
    ui::weak_text(app.platform.texts.programs.no_watch_entries);
    return;
  }
  const UtcTime now = app.platform.utc_clock();
  const auto deviations = deviation_counts_today(app.alert_view, now);
  WatchListRequests requests;
  // The area is as high as the cards stood last frame, up to its limit.
  float& cards_height = app.watch_alerts_view.watch_list_height;
  // Cards 150 high last frame give 150, 400 give 220, and 0 (not yet measured) also gives 220.
  const float height = cards_height > 0 ? std::min(cards_height, LIST_MAX_HEIGHT) : LIST_MAX_HEIGHT;
  ImGui::BeginChild("##watch_list", ImVec2(0, height));
  // A wrap position of 0 wraps text at the right edge of the child area.
  ImGui::PushTextWrapPos(0.0f);
  for (std::size_t i = 0; i < rules.watch.size(); ++i) {
    // Ids come from positions; legacy cards continue after the last watch index, so the two loops
    // never share an id.
    ImGui::PushID(static_cast<int>(i));
    watch_entry_card(app, rules.watch[i], now, deviations, requests);
    ImGui::PopID();
  }
  for (std::size_t i = 0; i < rules.blocked_apps.size(); ++i) {
    ImGui::PushID(static_cast<int>(rules.watch.size() + i));
    legacy_block_card(app, rules.blocked_apps[i], requests);
    ImGui::PopID();
  }
  // Measured inside the child before EndChild: the cursor's height after the last card, less the
  // spacing that follows it, is the height the cards take up.
  cards_height = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
  // Carried out after the area has ended, so nothing changes the settings while the list is being
  // drawn.
  carry_out_watch_list_requests(app, requests, rules);
}

}  // namespace hm
