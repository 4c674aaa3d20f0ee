/*
 * Draws the Connections tab: a filter bar with a search field, chips for the selected country and
 * the focused process, and a Show closing switch, above a table of live connections with fixed
 * column widths. Rows come from visible_connection_rows under the current filter and are laid out
 * through ImGuiListClipper only where they can be seen; each row is a framed group turned into one
 * item so it can be hovered and right-clicked. Chips, row hover and row menus only fill
 * ConnectionsRequests: the chip clears apply before the table is filtered, the other requests
 * after it is drawn.
 */
#include "ui/panels/connections_tab.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/connection_rows.hpp"
#include "app/country_block.hpp"
#include "app/display_text.hpp"
#include "app/rule_actions.hpp"
#include "ui/fonts.hpp"
#include "ui/framed_group.hpp"
#include "ui/panels/panel_widgets.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

// Heights that elided_text fits each cell's and each header's text into.
constexpr float CELL_HEIGHT = 16;
constexpr float HEADER_HEIGHT = 18;
constexpr float MARKER_HEADER_WIDTH = 4;
constexpr float MARKER_ROW_WIDTH = 2;
constexpr float MARKER_HEIGHT = 14;
// Alpha, out of 255, of the white fill on odd rows, so alternate rows are only faintly lighter.
constexpr std::uint8_t ODD_ROW_ALPHA = 4;
// The filter field gives way to the chips and the switch, down to this width.
constexpr float MIN_FILTER_FIELD_WIDTH = 100;

// One table column: its header text, its fixed width in pixels, and whether its cells use the
// monospaced font.
struct Column {
  const char* header;
  float width;
  bool mono;
};
// The order must match the texts built in connection_row, which indexes both arrays with the same
// i.
constexpr std::array<Column, 8> COLUMNS = {{{"Process", 160, false},
                                            {"PID", 60, true},
                                            {"Remote", 180, true},
                                            {"Country", 60, false},
                                            {"ISP", 160, false},
                                            {"Proto", 50, false},
                                            {"State", 90, false},
                                            {"Age", 60, true}}};

// What the tab's controls asked for in this frame, carried out after the table.
struct ConnectionsRequests {
  bool clear_country = false;
  bool clear_process = false;
  // Set by a hovered row, and copied to app.hovered_exe only when some row was hovered this frame.
  std::optional<std::string> hovered_exe;
  std::optional<std::string> watch;
  std::optional<std::string> block_country;
};

// A null font keeps the current one for columns that are not monospaced.
void table_cell(std::string_view text, std::optional<Rgb> colour, bool mono, float width) {
  ui::elided_text(text, colour, mono ? ui_fonts().mono : nullptr, ImVec2(width, CELL_HEIGHT));
}

void table_header_cell(const char* text, float width) {
  ui::elided_text(text, Rgb{255, 255, 255}, nullptr, ImVec2(width, HEADER_HEIGHT));
}

// When markers are on, a blank cell leads the header just as the warning bar leads each row.
void connections_header(bool marker) {
  if (marker) {
    ImGui::Dummy(ImVec2(MARKER_HEADER_WIDTH, MARKER_HEIGHT));
    ImGui::SameLine();
  }
  for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    table_header_cell(COLUMNS[i].header, COLUMNS[i].width);
  }
}

void connection_row(bool marker, const Connection& row, std::optional<Rgb> colour, UtcTime now) {
  if (marker) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The bar is painted straight onto the draw list, then a Dummy of the same size takes its
    // place in the layout.
    ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + MARKER_ROW_WIDTH, pos.y + MARKER_HEIGHT),
                                              COLOR_WARN.u32());
    ImGui::Dummy(ImVec2(MARKER_ROW_WIDTH, MARKER_HEIGHT));
    ImGui::SameLine();
  }
  // One text per column, in COLUMNS order.
  const std::string texts[] = {row.process_name,
                               std::to_string(row.pid),
                               remote_text(row.remote_addr, row.remote_port),
                               std::string(country_text(row.country)),
                               isp_cell_text(row.org),
                               proto_label(row.proto),
                               std::string(tcp_state_text(row.state)),
                               age_text(row.timestamp, now)};
  for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    table_cell(texts[i], colour, COLUMNS[i].mono, COLUMNS[i].width);
  }
}

void connection_row_menu(const Connection& row, ConnectionsRequests& requests) {
  // Offered only when the row names an executable; the fixed ## id keeps the button's identity
  // while the visible path varies.
  if (names_an_executable(row.exe_path) &&
      ui::text_button(fmt::format("Watch this app ({})", path_display_text(row.exe_path)), "##watch_this_app")) {
    requests.watch = row.exe_path;
    // The popup closes on a choice; the request itself runs after the table.
    ImGui::CloseCurrentPopup();
  }
  // Offered only for rows with a known country.
  if (row.country && ui::button(fmt::format("Block country {}", *row.country).c_str())) {
    requests.block_country = *row.country;
    ImGui::CloseCurrentPopup();
  }
}

constexpr const char* COUNTRY_CHIP_CLOSE = "x##country_chip";
constexpr const char* PROCESS_CHIP_CLOSE = "x##process_chip";

void connections_filter_bar(FirewallApp& app, const std::optional<std::string>& country,
                            const std::optional<std::string>& process_label, ConnectionsRequests& requests) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const std::string country_chip = country ? fmt::format("country:{}", *country) : std::string();
  const std::string process_chip = process_label ? fmt::format("process:{}", *process_label) : std::string();
  // Width of everything after the field, so the field takes the rest: with 400 available and 150
  // trailing, it gets 250, and never less than 100.
  float trailing = style.ItemSpacing.x + ui::checkbox_width("Show closing");
  if (country) trailing += style.ItemSpacing.x + ui::filter_chip_width(country_chip, COUNTRY_CHIP_CLOSE);
  if (process_label) trailing += style.ItemSpacing.x + ui::filter_chip_width(process_chip, PROCESS_CHIP_CLOSE);

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Filter:");
  ImGui::SameLine();
  // One-shot: focus moves to the field in this frame and the flag is cleared, so later frames
  // leave the focus alone.
  if (app.focus_search) {
    ImGui::SetKeyboardFocusHere();
    app.focus_search = false;
  }
  ImGui::SetNextItemWidth(std::max(MIN_FILTER_FIELD_WIDTH, ImGui::GetContentRegionAvail().x - trailing));
  ui::input_text("##connections_filter", &app.connections_view.search_text);
  // Each chip on the next line where the panel is too narrow for both beside the field.
  if (country) {
    ui::same_line_or_wrap(ui::filter_chip_width(country_chip, COUNTRY_CHIP_CLOSE));
    requests.clear_country = ui::filter_chip(country_chip, COLOR_WARN, COUNTRY_CHIP_CLOSE);
  }
  if (process_label) {
    ui::same_line_or_wrap(ui::filter_chip_width(process_chip, PROCESS_CHIP_CLOSE));
    requests.clear_process = ui::filter_chip(process_chip, COLOR_ACTIVE, PROCESS_CHIP_CLOSE);
  }
  ui::same_line_or_wrap(ui::checkbox_width("Show closing"));
  ui::checkbox("Show closing", &app.connections_view.show_closing);
}

// The row's frame, its cells, and its pointer: hover, and the context menu on a right click.
void draw_row(const Connection& row, int index, bool marker, const Blocklist& rules, UtcTime now,
              ConnectionsRequests& requests) {
  // The row's ids follow its connection, not its place in the list: a menu opened on it stays
  // its menu while newer rows push it down.
  ImGui::PushID(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(std::hash<ConnKey>{}(conn_key(row)))));
  // Odd rows get the faint white fill, striping the table.
  ui::FrameStyle frame;
  if (index % 2 == 1) {
    frame.fill = Rgb{255, 255, 255};
    frame.fill_alpha = ODD_ROW_ALPHA;
  }
  frame.margin_left = frame.margin_right = 2;
  frame.margin_top = frame.margin_bottom = 1;
  ui::begin_framed_group(frame);
  // Blocked connections take the blocked colour; the others keep the default text colour.
  const std::optional<Rgb> colour = connection_row_blocked(row, rules) ? std::optional(COLOR_BLOCKED) : std::nullopt;
  connection_row(marker, row, colour, now);
  const ImRect rect = ui::end_framed_group();

  const ImGuiID id = ImGui::GetID("##row");
  // Added after the cells, so the whole row's rect acts as one item for hover and the popup.
  ImGui::ItemAdd(rect, id);
  ui::trace_item(fmt::format("##connection_row_{}", index).c_str());
  bool hovered = false, held = false;
  // Reacts to both the left and the right button; hovered feeds the process focus below.
  ImGui::ButtonBehavior(rect, id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  if (hovered && !row.exe_path.empty()) requests.hovered_exe = row.exe_path;
  // Opens on a right click over the last item added, which is the row.
  if (ImGui::BeginPopupContextItem("##row_menu")) {
    connection_row_menu(row, requests);
    ImGui::EndPopup();
  }
  ImGui::PopID();
}

}  // namespace

void draw_connections_tab(FirewallApp& app) {
  ConnectionsRequests requests;
  // A pinned process outranks the one under the pointer.
  const std::optional<std::string>& focus_exe = app.pinned_exe ? app.pinned_exe : app.hovered_exe;
  // Held for the frame: the rows drawn point into it.
  const ConnectionViewPtr view = app.conn_view;
  // A chip label only while a process is in focus, looked up through the view's serial.
  const std::optional<std::string> process_label =
      focus_exe ? cached_process_chip_label(app.conn_rows, view->serial, view->table, *focus_exe) : std::nullopt;
  connections_filter_bar(app, app.selected_country, process_label, requests);
  // The chips' "x" take effect in this frame already.
  if (requests.clear_country) app.selected_country.reset();
  // Both the pin and the hover are dropped, since either one alone would bring the chip back.
  if (requests.clear_process) {
    app.pinned_exe.reset();
    app.hovered_exe.reset();
  }

  const UtcTime now = app.platform.utc_clock();
  const Blocklist rules = blocklist_snapshot(*app.settings);
  // Built after the chip clears, so a cleared chip already widens this frame's table.
  const ConnectionFilter filter{app.selected_country, app.connections_view.search_text,
                                app.connections_view.show_closing,
                                app.pinned_exe ? app.pinned_exe : app.hovered_exe};
  // Rows carry the warning bar only while a country filter is on.
  const bool marker = filter.country.has_value();

  // The columns keep their widths and scroll sideways in a narrow panel.
  ImGui::BeginChild("##connections_rows", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
  // Filtered by country, search text, closing state and focused process, in the order newest_first
  // sets.
  const std::vector<const Connection*>& visible = visible_connection_rows(app.conn_rows, view->serial, view->newest_first, filter);
  connections_header(marker);
  ImGui::Separator();
  // Only the rows in view are laid out; the clipper stands in for the others' height.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(visible.size()));
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) draw_row(*visible[i], i, marker, rules, now, requests);
  ImGui::EndChild();

  // Left alone when no row was hovered, so the previous hover stays.
  if (requests.hovered_exe) app.hovered_exe = std::move(requests.hovered_exe);
  if (requests.watch) watch_executable(app, *requests.watch);
  // Watch and block run last, once the table no longer reads the rows.
  if (requests.block_country) block_country_with_undo(app, *requests.block_country);
}

}  // namespace hm
