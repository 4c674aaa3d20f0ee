#pragma once
// What the user acts on over the map: the card of the selected country, the card of the focus
// process and the context menu of a country.
#include <imgui.h>
#include <imgui_internal.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/firewall_app.hpp"
#include "app/map_frame_data.hpp"
#include "ui/palette.hpp"
#include "ui/text_styles.hpp"

namespace hm {

// One row of a card: texts laid out from the left, buttons from the right, every item centred
// on the row's height. The row ends at `right`, or further out, up to `limit`, where its texts
// and buttons need it; beyond that the texts yield, in pieces: texts that belong together (a
// count and its word) are shown, cut or left out together, and only a piece's last text is cut,
// with "…". Where anything yielded, the texts' hover text is the whole row.
class CardRow {
 public:
  CardRow(ImVec2 start, float right, float limit, float height);

  using Style = ui::TextStyle;
  // Starts a piece. Lower ranks yield first; a piece is cut no shorter than the first `keep`
  // bytes of its last text (never, by default) or else left out, unless it `stays`: then it is
  // cut shorter once all others have yielded.
  void piece(int rank, bool stays = false, std::size_t keep = std::string::npos);
  // A text of the current piece; laid out once the buttons are known (`make_room`).
  void text(std::string_view text, Style style, std::optional<Rgb> colour = std::nullopt);

  // Lays out the texts beside these buttons, moving the right edge out as far as they need.
  void make_room(std::initializer_list<const char*> buttons);
  // The next button from the right; true when it was clicked.
  bool button_from_right(const char* label, bool enabled = true);

 private:
  struct Text {
    std::string text;
    Style style;
    std::optional<Rgb> colour;
  };
  struct Piece {
    std::vector<Text> texts;
    int rank = 0;
    bool stays = false;
    std::size_t keep = std::string::npos;
  };
  void draw_piece(const Piece& piece, float width, const std::string& whole_row);

  float top_, height_, left_, right_, limit_;
  std::vector<Piece> pieces_;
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
// requests right after it and gives its rectangle, when it is drawn.
std::optional<ImRect> draw_country_card(FirewallApp& app, const MapFrameData& frame, ImVec2 origin);
std::optional<ImRect> draw_process_card(FirewallApp& app, const MapFrameData& frame, ImVec2 origin);

}  // namespace hm
