/*
 * Draws the about window: the version line, the tagline, the data folder path that opens on a
 * click, the attributions with their links, and the country table's build. Clicks made while
 * drawing only fill an AboutRequests value; show_about_window acts on it after the dialog has
 * ended, and app.show_about follows the window's close button.
 */
#include "ui/shell/about_window.hpp"

#include <imgui.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/desktop_open.hpp"
#include "core/utf8.hpp"
#include "ui/dialog_window.hpp"
#include "ui/palette.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr float ABOUT_WIDTH = 460;
constexpr std::string_view PRODUCT_VERSION = "1.0.0";
constexpr std::string_view BUILD_DATE = "2026-10-17";
constexpr Rgb LINK_COLOUR = COLOR_HOME;

constexpr const char* DBIP_URL = "https://db-ip.com/";
constexpr const char* ROUTEVIEWS_URL = "https://www.routeviews.org/routeviews/";
constexpr const char* NRO_URL = "https://www.nro.net/";
constexpr const char* NATURAL_EARTH_URL = "https://www.naturalearthdata.com/";
constexpr const char* SPAMHAUS_DROP_URL = "https://www.spamhaus.org/blocklists/do-not-route-or-peer/";
constexpr const char* FIREHOL_URL = "https://iplists.firehol.org/";

// What the window asked for in this frame.
struct AboutRequests {
  bool open_data_folder = false;
  const char* open_url = nullptr;
};

// Text that acts on a click: underlined, with the hand cursor; true when clicked.
bool clickable_text(const std::string& text, std::optional<Rgb> colour, void (*draw)(std::string_view)) {
  // The colour is pushed only around the draw call, so the underline drawn afterwards takes the
  // text colour in force after the pop.
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, colour->vec4());
  draw(text);
  if (colour) ImGui::PopStyleColor();
  ui::trace_item(text.c_str());
  // The item rectangle of the text just drawn; the underline runs along its bottom edge.
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, ImGui::GetColorU32(ImGuiCol_Text));
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

void plain_text(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

void link(const char* text, const char* url, AboutRequests& requests) {
  // Only one URL is kept per frame; a later clicked link would replace an earlier one.
  if (clickable_text(text, LINK_COLOUR, plain_text)) requests.open_url = url;
  ui::hover_text(url);
}

void data_folder_link(const std::filesystem::path& data_dir, const std::string& hover, AboutRequests& requests) {
  plain_text("Data folder:");
  ImGui::SameLine();
  // Passing no colour draws the path in the normal text colour; utf8_lossy turns the path's string
  // into UTF-8 text before it is drawn.
  if (clickable_text(utf8_lossy(data_dir.string()), std::nullopt, ui::small_text)) requests.open_data_folder = true;
  ui::hover_text(hover);
}

void gap(float height) { ImGui::Dummy(ImVec2(0, height)); }

void draw_about_window(const FirewallApp& app, AboutRequests& requests) {
  ui::heading_text("Harrowmark");
  ui::weak_text(fmt::format("Version {} · built {}", PRODUCT_VERSION, BUILD_DATE));
  gap(6);
  plain_text(app.platform.texts.about_tagline);
  gap(10);
  data_folder_link(app.platform.data_dir, app.platform.texts.open_folder_hover, requests);
  gap(10);
  ui::strong_text("Attributions");
  plain_text("Lokar data: DB-IP Country Lite and ASN Lite — © db-ip.com, licensed under CC BY 4.0.");
  link("DB-IP (CC BY 4.0)", DBIP_URL, requests);
  // The built-in AS numbers are compiled from these two as well, under the same licence, which
  // asks that each be credited.
  plain_text("AS numbers also from RouteViews and the NRO, licensed under CC BY 4.0.");
  link("RouteViews", ROUTEVIEWS_URL, requests);
  link("NRO", NRO_URL, requests);
  gap(4);
  plain_text("Map: Natural Earth 1:110m admin-0 countries (public domain).");
  link("Natural Earth", NATURAL_EARTH_URL, requests);
  gap(4);
  plain_text("Threat feeds: Spamhaus DROP / ASN-DROP and FireHOL level1.");
  link("Spamhaus", SPAMHAUS_DROP_URL, requests);
  link("FireHOL blocklist-ipsets", FIREHOL_URL, requests);
  gap(4);
  // Shows "unknown" when no country table is loaded.
  plain_text(fmt::format("Country table build: {}", app.tables->country ? app.tables->country->date : "unknown"));
}

}  // namespace

void show_about_window(FirewallApp& app) {
  // While the window is closed, nothing is drawn and nothing is requested.
  if (!app.show_about) return;
  AboutRequests requests;
  bool open = true;
  // end_dialog is called whether or not the contents were drawn.
  if (ui::begin_dialog("About Harrowmark", ABOUT_WIDTH, &open)) draw_about_window(app, requests);
  ui::end_dialog();
  // The window's close button clears open, and that closes the window from the next frame on.
  app.show_about = open;
  // The folder and the link are opened after the dialog has ended, outside the window's drawing.
  if (requests.open_data_folder) open_data_folder(app);
  if (requests.open_url) open_link(app, requests.open_url);
}

}  // namespace hm
