#include "ui/panels/processes_tab.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "app/process_actions.hpp"
#include "app/process_groups.hpp"
#include "app/rule_actions.hpp"
#include "core/text.hpp"
#include "ui/fonts.hpp"
#include "ui/panels/panel_widgets.hpp"
#include "ui/text_fit.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr float HOVER_MARK_WIDTH = 2;
constexpr float ROW_MARK_HEIGHT = 16;

// One slot per button kind, filled while the list is drawn; the last row to fill one wins.
struct ProcessRequests {
  std::optional<std::string> allow, block_app, watch, pin, hover;
};

// What every row of the frame reads: copies taken once, before the list.
struct ProcessFrame {
  Blocklist rules;
  Config config;
  std::optional<std::string> pinned_exe;
  std::optional<std::string> selected_country;
};

// The buttons of one row pressed in this frame.
struct ProcessPresses {
  bool allow = false, block_app = false, watch = false, pin = false;
};

struct ButtonStates {
  ProcessRuleState rules;
  bool pinned = false;
};

void text_in_font(std::string_view text, ImFont* font, Rgb colour) {
  if (font) ImGui::PushFont(font);
  ui::coloured_text(text, colour);
  if (font) ImGui::PopFont();
}

// The labels of one row's buttons, each with an id of the row's own.
struct ProcessButtonLabels {
  std::string pin, watch, block, allow;
};

// From the right edge leftwards, so that they read "Pin", "Watch", "Block app", "Allow app".
std::vector<ui::RowButton> process_buttons(const ProcessButtonLabels& labels, const std::string& exe_path,
                                           const ButtonStates& states, bool allowlist_mode,
                                           const std::string& watch_hover, ProcessPresses& presses) {
  const bool has_path = !exe_path.empty();
  const bool ruled = names_an_executable(exe_path);
  std::vector<ui::RowButton> buttons;
  if (allowlist_mode) buttons.push_back({labels.allow.c_str(), nullptr, &presses.allow, !states.rules.allowed});
  buttons.push_back({labels.block.c_str(), nullptr, &presses.block_app, ruled && !states.rules.blocked});
  buttons.push_back({labels.watch.c_str(), states.rules.watching ? nullptr : watch_hover.c_str(), &presses.watch,
                     ruled && !states.rules.watching});
  buttons.push_back({labels.pin.c_str(), nullptr, &presses.pin, has_path});
  return buttons;
}

// The texts of a row, on one line however narrow the panel: the publisher badge and the pin mark
// yield first, then the name down to a few letters (the section below names the process whole),
// then the counts, the selected country's last.
std::vector<ui::RowText> process_row_texts(const std::string& name, const std::string& tooltip, std::uint32_t total,
                                           const std::optional<SignerInfo>& signer, bool pinned,
                                           const std::optional<std::string>& country, std::uint32_t to_country) {
  constexpr std::size_t NAME_KEPT_CHARACTERS = 4;
  std::vector<ui::RowText> texts;
  texts.push_back({.text = name,
                   .style = ui::TextStyle::Strong,
                   .rank = 2,
                   .keep = ui::first_characters(name, NAME_KEPT_CHARACTERS),
                   .stays = true,
                   .hover = tooltip});
  const std::string conns = fmt::format("({} conns)", total);
  texts.push_back({.text = conns, .style = ui::TextStyle::Weak, .rank = 3, .keep = ui::through_first_number(conns)});
  auto badge = [&](std::string text, Rgb colour) {
    const std::size_t keep = ui::first_characters(text, 3);
    texts.push_back({.text = std::move(text), .style = ui::TextStyle::Small, .colour = colour, .keep = keep});
  };
  if (signer && signer->status.kind == SignerStatus::Kind::Signed) {
    badge(fmt::format("· {}", signer->status.text), COLOR_ACTIVE);
  } else if (signer && signer->status.kind == SignerStatus::Kind::Unsigned) {
    badge("· unsigned", COLOR_BLOCKED);
  }
  if (pinned) {
    const std::string mark = "· pinned";
    texts.push_back(
        {.text = mark, .style = ui::TextStyle::Small, .colour = COLOR_ACTIVE, .rank = 1, .keep = mark.size()});
  }
  if (country) {
    const std::string to = fmt::format("· {} to {}", to_country, *country);
    texts.push_back({.text = to,
                     .style = ui::TextStyle::Mono,
                     .colour = COLOR_WARN,
                     .rank = 4,
                     .keep = ui::through_first_number(to)});
  }
  return texts;
}

void country_grid(const std::string& name, const ProcessGroup& group, const std::optional<std::string>& selected) {
  if (!ImGui::BeginTable(fmt::format("procgrid-{}", name).c_str(), 2, ImGuiTableFlags_SizingFixedFit)) return;
  for (const auto& [code, count] : group.country_counts) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    const bool highlighted = selected && ascii_iequals(code, *selected);
    if (highlighted) {
      ui::coloured_text(code, COLOR_WARN);
      ImGui::TableNextColumn();
      text_in_font(std::to_string(count), ui_fonts().mono, COLOR_WARN);
    } else {
      ImGui::TextUnformatted(code.c_str());
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(std::to_string(count).c_str());
    }
  }
  ImGui::EndTable();
}

void draw_group(FirewallApp& app, const std::string& name, const ProcessGroup& group, const ProcessFrame& frame,
                ProcessRequests& requests) {
  const std::string& exe = group.exe_path;
  const std::optional<SignerInfo> signer = lookup_signer(app.signer, exe);
  const std::optional<std::string> reason = block_reason(frame.rules, frame.config, app.folder_rules.exe_signers,
                                                         app.alert_view, exe, *app.platform.fs);
  const ButtonStates states{process_rule_state(frame.rules, exe),
                            frame.pinned_exe && ascii_iequals(*frame.pinned_exe, exe)};

  ImGui::PushID(name.c_str());
  const ImVec2 row_start = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(HOVER_MARK_WIDTH, ROW_MARK_HEIGHT));
  ImGui::SameLine();
  std::string tooltip = exe + "\n" + signer_text(signer);
  if (reason) tooltip += fmt::format("\nblocked: {}", *reason);
  const std::uint32_t to_country = frame.selected_country ? group_count_for(group, *frame.selected_country) : 0;
  const ProcessButtonLabels labels{fmt::format("{}##pin_{}", states.pinned ? "Unpin" : "Pin", name),
                                   fmt::format("{}##watch_{}", states.rules.watching ? "Watching" : "Watch", name),
                                   fmt::format("{}##block_{}", states.rules.blocked ? "Blocked" : "Block app", name),
                                   fmt::format("{}##allow_{}", states.rules.allowed ? "Allowed" : "Allow app", name)};
  ProcessPresses presses;
  ui::button_row(process_row_texts(name, tooltip, group_total(group), signer, states.pinned, frame.selected_country,
                                   to_country),
                 process_buttons(labels, exe, states, frame.config.allowlist_mode,
                                 app.platform.texts.programs.watch_row_hover, presses));
  if (presses.pin) requests.pin = exe;
  if (presses.watch) requests.watch = exe;
  if (presses.block_app) requests.block_app = exe;
  if (presses.allow) requests.allow = exe;

  // The whole row senses the pointer; the buttons, laid out first, keep their own clicks.
  const ImRect row(row_start, ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x,
                                     ImGui::GetItemRectMax().y));
  const ImGuiID id = ImGui::GetID("##process_row");
  ImGui::ItemAdd(row, id);
  ui::trace_item(fmt::format("##process_row_{}", name).c_str());
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(row, id, &hovered, &held);
  if (!exe.empty() && ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(row.Min, row.Max)) {
    requests.hover = exe;
    ImGui::GetWindowDrawList()->AddRectFilled(row.Min, ImVec2(row.Min.x + HOVER_MARK_WIDTH, row.Max.y),
                                              COLOR_ACTIVE.u32());
  }
  if (clicked && !exe.empty()) requests.pin = exe;

  const bool open = ui::text_collapsing_header(fmt::format("{} connections", name), "##connections_section");
  if (open) {
    country_grid(name, group, frame.selected_country);
    if (!exe.empty()) ui::weak_text(exe);
  }
  ImGui::PopID();
}

void carry_out(FirewallApp& app, ProcessRequests& requests) {
  if (requests.hover) app.hovered_exe = std::move(requests.hover);
  if (requests.pin) toggle_pin(app, *requests.pin);
  if (requests.block_app) {
    app.block_app_dialog.emplace();  // fresh: empty fields and lists
    app.block_app_dialog->exe_path = *requests.block_app;
  }
  if (requests.allow) allow_app(app, *requests.allow);
  if (requests.watch) watch_executable(app, *requests.watch);
}

}  // namespace

void draw_processes_tab(FirewallApp& app) {
  const ConnectionViewPtr view = app.conn_view;  // held for the frame: the groups may be its own
  const ProcessGroups& groups =
      cached_process_groups(app.process_groups, view->serial, view->processes, app.selected_country);
  ProcessFrame frame{blocklist_snapshot(*app.settings), config_snapshot(*app.settings), app.pinned_exe,
                     app.selected_country};
  ProcessRequests requests;
  // The scroll bar is always there, so the buttons keep their places as the list grows past the view.
  ImGui::BeginChild("##processes_list", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysVerticalScrollbar);
  // Only the groups in view are laid out; one out of view that was laid out before stands in
  // with its height then.
  const float view_top = ImGui::GetScrollY();
  const float view_bottom = view_top + ImGui::GetWindowHeight();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  std::unordered_map<std::string, float>& heights = app.processes_view.group_heights;
  // Groups that stand for no program (the kernel, closing sockets) come and go with every poll:
  // after the named ones, they move no row of a program.
  for (const bool pseudo_owners : {false, true}) {
    for (const auto& [name, group] : groups) {
      if (is_pseudo_owner(group.exe_path) != pseudo_owners) continue;
      const float top = ImGui::GetCursorPosY();
      if (auto known = heights.find(name); known != heights.end() && known->second > spacing &&
                                           (top + known->second < view_top || top > view_bottom)) {
        ImGui::Dummy(ImVec2(0, known->second - spacing));
        continue;
      }
      draw_group(app, name, group, frame, requests);
      heights[name] = ImGui::GetCursorPosY() - top;
    }
  }
  ImGui::EndChild();
  carry_out(app, requests);
}

}  // namespace hm
