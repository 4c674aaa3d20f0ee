#include "ui/map/map_cards.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "app/map_actions.hpp"
#include "app/not_filtering.hpp"
#include "ui/fonts.hpp"
#include "ui/framed_group.hpp"
#include "ui/right_to_left.hpp"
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

ui::FrameStyle card_frame(Rgb outline) {
  ui::FrameStyle style = ui::card_style(CARD_ROUNDING, CARD_MARGIN_X, CARD_MARGIN_Y);
  style.outline = outline;
  style.outline_width = CARD_OUTLINE_WIDTH;
  return style;
}

// The frame of a card over its region, and a row inside it: as wide as the region, wider where
// its contents need it, but never past the map's right edge.
template <class Contents>
void card(ImVec2 min, float width, Rgb outline, Contents&& contents) {
  const float map_right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  width = std::min(width, map_right - min.x);
  ImGui::SetCursorScreenPos(min);
  ui::begin_framed_group(card_frame(outline));
  const float height = std::max(ImGui::GetFrameHeight(), font_height(ui_fonts().heading));
  CardRow row(ImVec2(min.x + CARD_MARGIN_X, min.y + CARD_MARGIN_Y), min.x + width - CARD_MARGIN_X,
              map_right - CARD_MARGIN_X, height);
  contents(row);
  ui::end_framed_group();
}

ImFont* font_of(CardRow::Style style) {
  return style == CardRow::Style::Heading ? ui_fonts().heading : style == CardRow::Style::Mono ? ui_fonts().mono
                                                                                                  : nullptr;
}

float text_width(std::string_view text, ImFont* font) {
  if (font) ImGui::PushFont(font);
  const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  if (font) ImGui::PopFont();
  return width;
}

}  // namespace

CardRow::CardRow(ImVec2 start, float right, float limit, float height)
    : top_(start.y), height_(height), left_(start.x), right_(right), limit_(std::max(limit, start.x)) {}

void CardRow::text(std::string_view text, Style style, Rgb colour) { texts_.push_back({std::string(text), style, colour}); }

void CardRow::kept_text(std::string_view text, Style style) {
  texts_.push_back({std::string(text), style, COLOR_TEXT, true});
}

void CardRow::draw_text(const Text& text, float width) {
  ImFont* font = font_of(text.style);
  ImGui::SetCursorScreenPos(ImVec2(left_, top_ + (height_ - font_height(font)) / 2));
  const bool weak = text.style == Style::Weak;
  if (weak) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ui::elided_text(text.text, weak ? std::nullopt : std::optional<Rgb>(text.colour), font,
                  ImVec2(width, font_height(font)));
  if (weak) ImGui::PopStyleColor();
  left_ = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
}

void CardRow::make_room(std::initializer_list<const char*> buttons) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  float needed = 0;
  for (const char* label : buttons) needed += ui::button_size(label).x + spacing;
  // The texts end a spacing short of the first button on the left.
  const float texts_right = limit_ - needed;
  // The room the kept texts still to come take at the end.
  float kept_after = 0;
  for (const Text& text : texts_)
    if (text.kept) kept_after += text_width(text.text, font_of(text.style)) + spacing;
  bool cut = false;
  for (const Text& text : texts_) {
    const float width = text_width(text.text, font_of(text.style));
    if (text.kept)
      kept_after -= width + spacing;
    else if (cut)
      continue;
    const float room = texts_right - left_ - spacing - kept_after;
    if (width <= room) {
      draw_text(text, width);
      continue;
    }
    if (room > text_width("…", font_of(text.style))) {
      draw_text(text, room);
      if (!cut) {
        std::string whole;
        for (const Text& t : texts_) whole += (whole.empty() ? "" : " ") + t.text;
        ui::hover_text(whole);
      }
    }
    cut = true;
  }
  texts_.clear();
  right_ = std::clamp(left_ + needed - spacing, right_, std::max(right_, limit_));
}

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

void draw_country_card(FirewallApp& app, const MapFrameData& frame, ImVec2 origin) {
  if (!app.selected_country) return;
  const std::string code = *app.selected_country;
  const CountryCardValues values = country_card_values(app, frame, code);
  CountryCardRequests requests;
  ImGui::PushID("country_card");
  card(ImVec2(origin.x + CARD_LEFT, origin.y + COUNTRY_CARD_TOP), COUNTRY_CARD_WIDTH, COLOR_WARN, [&](CardRow& row) {
    row.text(values.title, CardRow::Style::Heading);
    row.text("·", CardRow::Style::Weak);
    row.text(std::to_string(values.apps), CardRow::Style::Mono, COLOR_WARN);
    row.text("apps", CardRow::Style::Weak);
    row.text("·", CardRow::Style::Weak);
    row.text(std::to_string(values.connections), CardRow::Style::Mono, COLOR_WARN);
    row.text("connections", CardRow::Style::Weak);
    row.text("·", CardRow::Style::Weak);
    row.text(std::to_string(app.blocked_today), CardRow::Style::Mono, COLOR_BLOCKED);
    row.text("blocked today", CardRow::Style::Weak);
    if (frame.nothing_filtered) row.kept_text(NOT_FILTERING_NOTE.substr(1), CardRow::Style::Weak);
    country_card_buttons(row, values.blocked, requests);
  });
  ImGui::PopID();
  if (requests.toggle) toggle_country_with_undo(app, code);
  if (requests.close) app.selected_country.reset();
}

void draw_process_card(FirewallApp& app, const MapFrameData& frame, ImVec2 origin) {
  if (!frame.focus_exe) return;
  const std::string& exe = *frame.focus_exe;
  const ProcessCardValues values = process_card_values(app, frame);
  ProcessCardRequests requests;
  const float top = app.selected_country ? PROCESS_CARD_TOP_BELOW_COUNTRY : COUNTRY_CARD_TOP;
  ImGui::PushID("process_card");
  card(ImVec2(origin.x + CARD_LEFT, origin.y + top), PROCESS_CARD_WIDTH, COLOR_ACTIVE, [&](CardRow& row) {
    row.text(values.title, CardRow::Style::Plain);
    row.text("·", CardRow::Style::Weak);
    row.text(std::to_string(values.connections), CardRow::Style::Mono, COLOR_ACTIVE);
    row.text("connections", CardRow::Style::Weak);
    row.text("·", CardRow::Style::Weak);
    row.text(values.countries_text, CardRow::Style::Plain);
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
  if (requests.block_app) {
    BlockAppDialog dialog;
    dialog.exe_path = exe;
    app.block_app_dialog = std::move(dialog);
  }
}

}  // namespace hm
