/*
 * Draws the Log tab from the events of the event log, limited to the selected country when one is
 * set. draw_log_tab takes the events first. The header shows their count and the country chip, and
 * returns whether "Export CSV" was pressed. The table then lays out the same events.
 */
#include "ui/panels/log_tab.hpp"

#include <imgui.h>

#include <string>

#include <fmt/format.h>

#include "app/connection_rows.hpp"
#include "app/log_rows.hpp"
#include "app/not_filtering.hpp"
#include "ui/panels/panel_widgets.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr const char* EXPORT_LABEL = "Export CSV";

bool export_csv_button() {
  // Reserves the button's width from the content area's right edge. In a window too narrow for it,
  // the button moves to the next line.
  ui::same_line_right_aligned(ui::button_width(EXPORT_LABEL));
  return ui::button(EXPORT_LABEL);
}

// True when "Export CSV" was pressed.
bool log_header(std::size_t shown, const std::optional<std::string>& country) {
  // Lowers the text to the button's frame padding, so the header text and the button line up.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(fmt::format("Last {} events (newest first)", shown).c_str());
  if (country) {
    ImGui::SameLine();
    ui::filter_chip(fmt::format("country:{}", *country), COLOR_WARN);
  }
  return export_csv_button();
}

void text_cell(std::string_view text) {
  ImGui::TableNextColumn();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void log_table(const std::vector<LogEvent>& events, bool nothing_filtered) {
  // The table scrolls both ways, so every column stays within reach in a narrow panel.
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit |
                                    ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY;
  // Six columns, one per header below. A false return means nothing is drawn and EndTable must not
  // be called.
  if (!ImGui::BeginTable("log_table", 6, flags)) return;
  ImGui::TableNextRow();
  for (const char* header : {"Time", "Event", "Process", "Remote", "Country", "ASN"}) {
    ImGui::TableNextColumn();
    ui::strong_text(header);
  }
  // Only the rows in view are laid out.
  ImGuiListClipper clipper;
  // The clipper counts rows as ints, so the event count is narrowed here. Step yields only the
  // index ranges in view.
  clipper.Begin(static_cast<int>(events.size()));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const Connection& c = events[i].connection;
      ImGui::TableNextRow();
      text_cell(format_utc(c.timestamp, "%H:%M:%S"));
      // Whether anything is being filtered changes how an event's text reads.
      text_cell(log_event_text(events[i], nothing_filtered));
      text_cell(c.process_name);
      text_cell(remote_text(c.remote_addr, c.remote_port));
      text_cell(country_text(c.country));
      // An empty cell when the connection has no AS number.
      text_cell(c.asn ? std::to_string(*c.asn) : std::string());
    }
  }
  ImGui::EndTable();
}

}  // namespace

void draw_log_tab(FirewallApp& app) {
  const std::optional<std::string>& country = app.selected_country;
  // A copy for this frame, filtered by the country chip's value when one is selected.
  const std::vector<LogEvent> events = log_tab_events(*app.event_log, country);
  if (log_header(events.size(), country)) export_log_csv(app);
  log_table(events, nothing_filtered(app));
}

}  // namespace hm
