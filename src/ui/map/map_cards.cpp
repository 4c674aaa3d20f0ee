/*
 * Lays out and draws the two cards over the map's top-left corner, one for the selected country
 * and one for the focus process, plus the country context menu. `card` opens a framed group and
 * gives a CardRow to a lambda. The lambda declares pieces and texts, then calls a buttons helper
 * that runs `make_room` and then `button_from_right` with the same labels. Clicks only set flags
 * in a requests struct, and the draw functions act on them after the card is closed, so the app
 * state never changes while a row is being laid out.
 */
#include "ui/map/map_cards.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "app/map_actions.hpp"
#include "app/not_filtering.hpp"
#include "ui/fonts.hpp"
#include "ui/framed_group.hpp"
#include "ui/right_to_left.hpp"
#include "ui/text_fit.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr float CARD_LEFT = 10;
constexpr float COUNTRY_CARD_TOP = 10;
constexpr float COUNTRY_CARD_WIDTH = 430;
constexpr float PROCESS_CARD_WIDTH = 540;
constexpr float PROCESS_CARD_TOP_BELOW_COUNTRY = 60;
constexpr float CARD_ROUNDING = 10;
constexpr float CARD_MARGIN_X = 10;
constexpr float CARD_MARGIN_Y = 6;
constexpr float CARD_OUTLINE_WIDTH = 0.8f;
// How much of a card's title and of "countries: …" a cut keeps ("countries: US").
constexpr std::size_t TITLE_KEPT_CHARACTERS = 8;
constexpr std::size_t COUNTRIES_KEPT_CHARACTERS = 13;

ui::FrameStyle card_frame(Rgb outline) {
  ui::FrameStyle style = ui::card_style(CARD_ROUNDING, CARD_MARGIN_X, CARD_MARGIN_Y);
  style.outline = outline;
  style.outline_width = CARD_OUTLINE_WIDTH;
  return style;
}

// The frame of a card over its region, and a row inside it: as wide as the region, wider where
// its contents need it, but never past the map's right edge. The card takes the pointer from the
// map under it (hover, clicks, the menu) from the next frame on. Gives the card's rectangle.
template <class Contents>
ImRect card(ImVec2 min, float width, Rgb outline, Contents&& contents) {
  // The map's content right edge in screen x: it caps the card's width and is the farthest a row
  // may grow.
  const float map_right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  width = std::min(width, map_right - min.x);
  ImGui::SetCursorScreenPos(min);
  ui::begin_framed_group(card_frame(outline));
  const float height = std::max(ImGui::GetFrameHeight(), font_height(ui_fonts().heading));
  // For example, with min.x 20, width 430 and map_right 300, the width becomes 280, the row's
  // right edge 290 and its limit 290.
  CardRow row(ImVec2(min.x + CARD_MARGIN_X, min.y + CARD_MARGIN_Y), min.x + width - CARD_MARGIN_X,
              map_right - CARD_MARGIN_X, height);
  contents(row);
  const ImRect rect = ui::end_framed_group();
  const ImGuiID id = ImGui::GetID("##card");
  ImGui::ItemAdd(rect, id);
  ImGui::ItemHoverable(rect, id);
  return rect;
}

}  // namespace

// Keeps limit_ from lying left of the first text, even when the map is narrower than the card's
// margins.
CardRow::CardRow(ImVec2 start, float right, float limit, float height)
    : top_(start.y), height_(height), left_(start.x), right_(right), limit_(std::max(limit, start.x)) {}

void CardRow::piece(int rank, bool stays, std::size_t keep) { pieces_.push_back({{}, rank, stays, keep}); }

// Opens a default rank-0 piece if none was started; the text is copied because it is laid out
// later, in make_room.
void CardRow::text(std::string_view text, Style style, std::optional<Rgb> colour) {
  if (pieces_.empty()) piece(0);
  pieces_.back().texts.push_back({std::string(text), style, colour});
}

// Each text gets at most the room left in the piece, so the one that reaches `end` is drawn cut
// and any after it is skipped; `left_` ends one spacing past the last drawn item.
void CardRow::draw_piece(const Piece& piece, float width, const std::string& whole_row) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float end = left_ + width;
  for (const Text& text : piece.texts) {
    const float room = end - left_;
    if (room <= 0) break;
    ImFont* font = ui::font_of(text.style);
    ImGui::SetCursorScreenPos(ImVec2(left_, top_ + (height_ - font_height(font)) / 2));
    ui::styled_text(text.text, text.style, text.colour, std::min(room, ui::text_width(text.text, font)));
    if (!whole_row.empty()) ui::hover_text(whole_row);
    left_ = ImGui::GetItemRectMax().x + spacing;
  }
}

// Every button is set aside together with its own spacing, so the texts' room is limit_ minus that
// total minus left_.
void CardRow::make_room(std::initializer_list<const char*> buttons) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  float needed = 0;
  for (const char* label : buttons) needed += ui::button_size(label).x + spacing;
  std::vector<ui::FitPart> parts;
  for (const Piece& piece : pieces_) {
    ui::FitPart part{0, 0, piece.rank, piece.stays};
    for (std::size_t i = 0; i < piece.texts.size(); ++i) {
      const Text& text = piece.texts[i];
      ImFont* font = ui::font_of(text.style);
      const float whole = ui::text_width(text.text, font);
      const bool last = i + 1 == piece.texts.size();
      // Full width joins the texts with spacings, while shortest keeps all but the last text whole
      // and takes the cut width of the last under `keep`. For "·", "3", "apps": width =
      // w(·)+s+w(3)+s+w(apps), shortest = w(·)+s+w(3)+s+cut(apps).
      part.width += whole + (last ? 0 : spacing);
      part.shortest += last ? ui::shortest_cut_width(text.text, piece.keep, font) : whole + spacing;
    }
    parts.push_back(part);
  }
  // The texts end a spacing short of the first button on the left.
  const std::vector<float> widths = ui::fit_parts(parts, spacing, limit_ - needed - left_);
  std::string whole_row;
  // The hover text is built only when some part got less than its full width: all texts of all
  // pieces joined by single spaces. A row shown whole gets no hover text.
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (widths[i] < parts[i].width) {
      for (const Piece& piece : pieces_)
        for (const Text& text : piece.texts) whole_row += (whole_row.empty() ? "" : " ") + text.text;
      break;
    }
  for (std::size_t i = 0; i < pieces_.size(); ++i)
    if (widths[i] > 0) draw_piece(pieces_[i], widths[i], whole_row);
  pieces_.clear();
  // Moves the right edge out so the buttons, laid from it leftward, end one spacing after the last
  // text (left_ holds that spacing, needed holds one per button). It never moves inward and never
  // past limit_, and the max keeps std::clamp's bounds ordered.
  right_ = std::clamp(left_ + needed - spacing, right_, std::max(right_, limit_));
}

// The first call places the rightmost button; call it after make_room with the same labels,
// because make_room sets right_ to fit them.
bool CardRow::button_from_right(const char* label, bool enabled) {
  right_ -= ui::button_size(label).x;
  ImGui::SetCursorScreenPos(ImVec2(right_, top_ + (height_ - ImGui::GetFrameHeight()) / 2));
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ui::button(label);
  ImGui::EndDisabled();
  right_ -= ImGui::GetStyle().ItemSpacing.x;
  return clicked;
}

void country_card_buttons(CardRow& row, bool blocked, CountryCardRequests& requests) {
  const char* toggle = blocked ? "Unblock" : "Block country";
  row.make_room({"x", toggle});
  if (row.button_from_right("x")) requests.close = true;
  if (row.button_from_right(toggle)) requests.toggle = true;
}

void process_card_buttons(CardRow& row, bool pinned, bool blocked, bool blockable, ProcessCardRequests& requests) {
  const char* pin = pinned ? "Unpin" : "Pin";
  const char* block = blocked ? "Blocked" : "Block app";
  row.make_room({pin, block});
  if (row.button_from_right(pin)) requests.pin = true;
  if (row.button_from_right(block, blockable && !blocked)) requests.block_app = true;
}

void country_context_menu(std::string_view name, bool blocked, MapMenuRequests& requests) {
  const std::string toggle = blocked ? fmt::format("Unblock {}", name) : fmt::format("Block {}", name);
  if (ui::menu_item(toggle.c_str())) requests.toggle = true;
  ui::menu_item("Block for app…", false);
  if (ui::menu_item("Select")) requests.select = true;
}

std::optional<ImRect> draw_country_card(FirewallApp& app, const MapFrameData& frame, ImVec2 origin) {
  if (!app.selected_country) return std::nullopt;
  // A copy, since closing resets app.selected_country while the toggle after the card still needs
  // the code.
  const std::string code = *app.selected_country;
  const CountryCardValues values = country_card_values(app, frame, code);
  CountryCardRequests requests;
  ImGui::PushID("country_card");
  const ImVec2 min(origin.x + CARD_LEFT, origin.y + COUNTRY_CARD_TOP);
  const ImRect rect = card(min, COUNTRY_CARD_WIDTH, COLOR_WARN, [&](CardRow& row) {
    // Where the row is narrow the name yields first, to its first letters, then the apps and
    // the connections; the blocked-today count stays whole, and the note with it.
    row.piece(0, true, ui::first_characters(values.title, TITLE_KEPT_CHARACTERS));
    row.text(values.title, CardRow::Style::Heading);
    row.piece(1);
    row.text("·", CardRow::Style::Weak);
    row.text(std::to_string(values.apps), CardRow::Style::Mono, COLOR_WARN);
    row.text("apps", CardRow::Style::Weak);
    row.piece(2);
    row.text("·", CardRow::Style::Weak);
    row.text(std::to_string(values.connections), CardRow::Style::Mono, COLOR_WARN);
    row.text("connections", CardRow::Style::Weak);
    row.piece(3, true);
    row.text("·", CardRow::Style::Weak);
    row.text(std::to_string(app.blocked_today), CardRow::Style::Mono, COLOR_BLOCKED);
    row.text("blocked today", CardRow::Style::Weak);
    // The note becomes the last text of the piece that stays, so it is the text that gets cut
    // while "blocked today" stays whole.
    if (frame.nothing_filtered) row.text(NOT_FILTERING_NOTE.substr(1), CardRow::Style::Weak);
    country_card_buttons(row, values.blocked, requests);
  });
  ImGui::PopID();
  if (requests.toggle) toggle_country_with_undo(app, code);
  if (requests.close) app.selected_country.reset();
  return rect;
}

std::optional<ImRect> draw_process_card(FirewallApp& app, const MapFrameData& frame, ImVec2 origin) {
  if (!frame.focus_exe) return std::nullopt;
  const std::string& exe = *frame.focus_exe;
  const ProcessCardValues values = process_card_values(app, frame);
  ProcessCardRequests requests;
  // A fixed offset below the country card rather than its measured rectangle; with no country
  // selected, the process card takes the top slot.
  const float top = app.selected_country ? PROCESS_CARD_TOP_BELOW_COUNTRY : COUNTRY_CARD_TOP;
  ImGui::PushID("process_card");
  const ImVec2 min(origin.x + CARD_LEFT, origin.y + top);
  const ImRect rect = card(min, PROCESS_CARD_WIDTH, COLOR_ACTIVE, [&](CardRow& row) {
    // The countries yield first, to the first of them, then the title, to its first letters, then
    // the count.
    row.piece(1, true, ui::first_characters(values.title, TITLE_KEPT_CHARACTERS));
    row.text(values.title, CardRow::Style::Plain, COLOR_TEXT);
    row.piece(2);
    row.text("·", CardRow::Style::Weak);
    row.text(std::to_string(values.connections), CardRow::Style::Mono, COLOR_ACTIVE);
    row.text("connections", CardRow::Style::Weak);
    row.piece(0, false, ui::first_characters(values.countries_text, COUNTRIES_KEPT_CHARACTERS));
    row.text("·", CardRow::Style::Weak);
    row.text(values.countries_text, CardRow::Style::Plain, COLOR_TEXT);
    process_card_buttons(row, values.pinned, values.blocked, names_an_executable(exe), requests);
  });
  ImGui::PopID();
  if (requests.pin) {
    if (values.pinned) {
      app.pinned_exe.reset();
    } else {
      app.pinned_exe = exe;
    }
  }
  // The dialog opens prefilled with the exe path; the button only fires when the exe names an
  // executable and is not blocked yet.
  if (requests.block_app) {
    BlockAppDialog dialog;
    dialog.exe_path = exe;
    app.block_app_dialog = std::move(dialog);
  }
  return rect;
}

}  // namespace hm
