#pragma once
// What the user acts on over the map: the card of the selected country, the card of the focus
// process and the context menu of a country.
#include <imgui.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/firewall_app.hpp"
#include "app/map_frame_data.hpp"
#include "ui/palette.hpp"

namespace hm {

// One row of a card: texts laid out from the left, buttons from the right, every item centred
// on the row's height. The row ends at `right`, or further out, up to `limit`, where its texts
// and buttons need it; beyond that the texts yield: the one that reaches the buttons is cut
// with an ellipsis (its hover text is the whole row) and those after it are left out, except
// the texts that must stay in view, which keep their room at the end.
class CardRow {
 public:
  CardRow(ImVec2 start, float right, float limit, float height);

  enum class Style { Heading, Weak, Mono, Plain };
  // Laid out once the buttons are known (`make_room`).
  void text(std::string_view text, Style style, Rgb colour = COLOR_TEXT);
  // A text that stays whole where the row is too narrow: the texts before it are cut instead.
  void kept_text(std::string_view text, Style style);

  // Lays out the texts beside these buttons, moving the right edge out as far as they need.
  void make_room(std::initializer_list<const char*> buttons);
  // The next button from the right; true when it was clicked.
  bool button_from_right(const char* label, bool enabled = true);

 private:
  struct Text {
    std::string text;
    Style style;
    Rgb colour;
    bool kept = false;
  };
  void draw_text(const Text& text, float width);

  float top_, height_, left_, right_, limit_;
  std::vector<Text> texts_;
};

struct CountryCardRequests {
  bool close = false;
  bool toggle = false;
};

struct ProcessCardRequests {
  bool pin = false;
  bool block_app = false;
};

struct MapMenuRequests {
  bool toggle = false;
  bool select = false;
};

// "x" at the right end, then "Unblock" or "Block country".
void country_card_buttons(CardRow& row, bool blocked, CountryCardRequests& requests);

// "Unpin" or "Pin" at the right end, then "Block app" (shown disabled as "Blocked" while the
// process is blocked, and disabled for a row owner that is no executable).
void process_card_buttons(CardRow& row, bool pinned, bool blocked, bool blockable, ProcessCardRequests& requests);

// "Block {}" or "Unblock {}", the disabled "Block for app…", and "Select".
void country_context_menu(std::string_view name, bool blocked, MapMenuRequests& requests);

// The cards over the map rectangle whose top-left corner is `origin`; each carries out its own
// requests right after it.
void draw_country_card(FirewallApp& app, const MapFrameData& frame, ImVec2 origin);
void draw_process_card(FirewallApp& app, const MapFrameData& frame, ImVec2 origin);

}  // namespace hm
