/*
 * Draws the Settings dialog and turns its controls into changes. Plain preferences go to the
 * settings store through store as soon as a control changes. Changes that act beyond the file are
 * only recorded in a SettingsRequests and carried out by carry_out_settings_requests after the
 * dialog has ended. Every control reads a Config snapshot taken once per frame, so a value stored
 * during the frame shows from the next frame on. When carrying out the requests returns true, the
 * window shell is closed.
 */
#include "ui/shell/settings_window.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "app/window_actions.hpp"
#include "app/window_placement.hpp"
#include "core/text.hpp"
#include "ui/dialog_window.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr float SETTINGS_WIDTH = 460;
constexpr float COMBO_WIDTH = 170;
constexpr int MAX_LEARN_DAYS = 30;
// Used both as the combo's caption when nothing is stored and as its first choice, which clears
// both stored monitor fields.
constexpr const char* DEFAULT_MONITOR = "Default (primary / saved)";

// Writes one preference at once.
void store(FirewallApp& app, const std::function<void(Config&)>& change) { update_config(*app.settings, change); }

// A check box on a copy of a stored switch, stored when toggled.
void stored_checkbox(FirewallApp& app, const char* label, bool value, bool Config::*field,
                     const char* hover = nullptr) {
  // `value` is a copy, so the check box changes only the copy. The store happens only on a toggle.
  const bool toggled = ui::checkbox(label, &value);
  // hover_text attaches to the last item, so it must come straight after the check box.
  if (hover) ui::hover_text(hover);
  if (toggled) store(app, [&](Config& config) { config.*field = value; });
}

const char* policy_label(PolicyAction action) {
  switch (action) {
    case PolicyAction::BlockNotify: return "Block + notify";
    case PolicyAction::Notify: return "Notify only";
    case PolicyAction::Ignore: return "Ignore";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::string monitor_label(const MonitorInfo& m) {
  // Both the coordinates and the index are widened to 64 bits before the arithmetic, so extreme
  // bounds cannot overflow and an index at the 32-bit maximum does not wrap. For example, left
  // 1920 and right 3840 give a width of 1920, and an inverted rectangle gives 0.
  const auto width = std::max<std::int64_t>(std::int64_t{m.bounds.right} - m.bounds.left, 0);
  const auto height = std::max<std::int64_t>(std::int64_t{m.bounds.bottom} - m.bounds.top, 0);
  return fmt::format("#{} {}  {}x{}{}", std::uint64_t{m.index} + 1, m.device_name, width, height,
                     m.primary ? " (primary)" : "");
}

// A row counts as stored when the name matches (ASCII, ignoring case) or the index matches. If
// name and index point at different monitors, two rows show as selected.
bool is_stored_monitor(const MonitorInfo& m, const Config& config) {
  return (config.preferred_monitor_name && ascii_iequals(m.device_name, *config.preferred_monitor_name)) ||
         (config.preferred_monitor_index && m.index == *config.preferred_monitor_index);
}

void monitor_row(FirewallApp& app, const Config& config) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Open on monitor");
  ImGui::SameLine();
  const bool none_stored = !config.preferred_monitor_name && !config.preferred_monitor_index;
  // The rows are built from this copy, so Refresh replacing app.monitors affects only the next
  // frame.
  const std::vector<MonitorInfo> monitors = app.monitors;
  const std::string selected =
      monitors.empty() || none_stored ? DEFAULT_MONITOR : monitor_label(preferred_monitor(monitors, config));
  struct Choice {
    std::optional<std::uint32_t> index;
    std::optional<std::string> name;
  };
  std::optional<Choice> chosen;
  ImGui::SetNextItemWidth(COMBO_WIDTH + 60);
  // trace_item runs whether or not the combo opened, right after it, so it refers to the combo
  // item.
  const bool open = ImGui::BeginCombo("##monitor", selected.c_str());
  ui::trace_item("##monitor");
  if (open) {
    // An empty Choice stores both fields as unset, which is the default.
    if (ui::selectable(DEFAULT_MONITOR, none_stored)) chosen = Choice{};
    for (const MonitorInfo& m : monitors)
      if (ui::selectable(monitor_label(m).c_str(), is_stored_monitor(m, config))) chosen = Choice{m.index, m.device_name};
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  const bool refresh = ui::button("Refresh");
  ui::hover_text("Re-enumerate displays.");

  // The window stays where it is; the choice counts when it is placed at the next start.
  if (chosen)
    store(app, [&](Config& c) {
      c.preferred_monitor_index = chosen->index;
      c.preferred_monitor_name = chosen->name;
    });
  if (refresh) app.monitors = app.platform.list_monitors();
}

// 0 is Dynamic, 1 Persistent; a change only asks for the other mode.
void persistence_mode_radio(bool persistent, SettingsRequests& requests) {
  int mode = persistent ? 1 : 0;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Mode:");
  ImGui::SameLine();
  ImGui::RadioButton("Dynamic", &mode, 0);
  ui::trace_item("Dynamic");
  ui::hover_text("Filters are removed when the app exits. Safe default — a crash leaves nothing behind.");
  ImGui::SameLine();
  ImGui::RadioButton("Persistent", &mode, 1);
  ui::trace_item("Persistent");
  ui::hover_text("Filters survive reboots and exits. You must use \"Remove all rules\" to clean them up.");
  // RadioButton writes into mode. Only a mode different from the stored one makes a request, so
  // clicking the current mode does nothing.
  if (mode == 1 && !persistent) requests.persistent_on = true;
  if (mode == 0 && persistent) requests.persistent_off = true;
}

// A stored value above the limit is shown, and stored, as the limit.
void learning_days_field(FirewallApp& app, std::uint32_t stored) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Learning duration (days)");
  ImGui::SameLine();
  int days = static_cast<int>(std::min<std::uint32_t>(stored, MAX_LEARN_DAYS));
  ImGui::SetNextItemWidth(COMBO_WIDTH);
  ImGui::DragInt("##learn_days", &days, 1.0f, 0, MAX_LEARN_DAYS, "%d", ImGuiSliderFlags_AlwaysClamp);
  ui::trace_item("##learn_days");
  // With a stored 45, days starts at 30, so this frame stores 30 even without a drag. With a
  // stored 12 and no drag, nothing is stored.
  days = std::clamp(days, 0, MAX_LEARN_DAYS);
  if (static_cast<std::uint32_t>(days) != stored)
    store(app, [&](Config& c) { c.baseline.learn_days = static_cast<std::uint32_t>(days); });
}

void alert_kind_row(FirewallApp& app, const char* label, PolicyAction stored, PolicyAction BaselineCfg::*field) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  // A fixed offset of 120 lines up all four combos whatever their label's length.
  ImGui::SameLine(120);
  // The label goes into the hidden id, so the four combos keep separate toolkit ids.
  const std::string id = fmt::format("##policy-{}", label);
  PolicyAction chosen = stored;
  ImGui::SetNextItemWidth(COMBO_WIDTH);
  const bool open = ImGui::BeginCombo(id.c_str(), policy_label(stored));
  ui::trace_item(id.c_str());
  if (open) {
    for (PolicyAction action : {PolicyAction::BlockNotify, PolicyAction::Notify, PolicyAction::Ignore})
      if (ui::selectable(policy_label(action), action == stored)) chosen = action;
    ImGui::EndCombo();
  }
  // A store happens only when a different action was picked.
  if (chosen != stored) store(app, [&](Config& c) { c.baseline.*field = chosen; });
}

void draw_settings_window(FirewallApp& app, SettingsRequests& requests) {
  // A copy, so every control reads one consistent state while store changes the live settings.
  const Config config = config_snapshot(*app.settings);

  ui::heading_text("Window");
  stored_checkbox(app, "Minimise to tray on close", config.minimize_to_tray, &Config::minimize_to_tray);
  bool start_with_windows = config.start_with_windows;
  const LogonTaskTexts& logon_task = app.platform.texts.logon_task;
  // Not stored here. The check box only records a request, and the next frame shows the snapshot's
  // value again.
  if (ui::checkbox(logon_task.setting.c_str(), &start_with_windows)) requests.start_with_windows = start_with_windows;
  ui::hover_text(logon_task.setting_hover.c_str());
  stored_checkbox(app, "Remember window position", config.remember_window_position, &Config::remember_window_position,
                  "Save the window's position, size and maximised state across restarts. "
                  "Off = always centre on the chosen monitor.");
  monitor_row(app, config);
  ImGui::Separator();

  ui::heading_text("Firewall rules");
  persistence_mode_radio(config.persistent_rules, requests);
  if (ui::button("Remove all rules and exit")) requests.remove_all_and_exit = true;
  ImGui::Separator();

  ui::heading_text("Updates");
  stored_checkbox(app, "Check for Lokar updates monthly", config.auto_lokar_monthly, &Config::auto_lokar_monthly,
                  "When on, the program contacts the DB-IP web site once a month to check for a newer "
                  "country table.");
  stored_checkbox(app, "Refresh threat lists daily", config.auto_feeds_daily, &Config::auto_feeds_daily,
                  "When on, the program contacts the Spamhaus service (and FireHOL when that list is "
                  "enabled) once a day to refresh the lists in the feeds folder.");
  ui::weak_text("Both toggles are off by default; manual Update buttons in the toolbar remain available.");
  ImGui::Separator();

  ui::heading_text("Allowlist");
  bool allowlist = config.allowlist_mode;
  // A toggle sets both flags, one true and one false, so exactly one mode is asked for.
  if (ui::checkbox("Allowlist mode (block everything, permit only listed apps)", &allowlist)) {
    requests.allowlist_on = allowlist;
    requests.allowlist_off = !allowlist;
  }
  ImGui::Separator();

  ui::heading_text("Baseline");
  learning_days_field(app, config.baseline.learn_days);
  alert_kind_row(app, "New app", config.baseline.policy_new_app, &BaselineCfg::policy_new_app);
  alert_kind_row(app, "New country", config.baseline.policy_new_country, &BaselineCfg::policy_new_country);
  alert_kind_row(app, "New ASN", config.baseline.policy_new_asn, &BaselineCfg::policy_new_asn);
  alert_kind_row(app, "New port", config.baseline.policy_new_port, &BaselineCfg::policy_new_port);
}

}  // namespace

void show_settings_window(FirewallApp& app, WindowShell& shell) {
  if (!app.show_settings) return;
  SettingsRequests requests;
  bool open = true;
  // end_dialog runs whatever begin_dialog returned.
  if (ui::begin_dialog("Settings", SETTINGS_WIDTH, &open)) draw_settings_window(app, requests);
  ui::end_dialog();
  // The dialog's close button clears open, so the window is not shown from the next frame on.
  app.show_settings = open;
  // Runs after end_dialog, so the requests are carried out outside the dialog. When nothing was
  // drawn, the requests are empty.
  if (carry_out_settings_requests(app, requests)) shell.close();
}

}  // namespace hm
