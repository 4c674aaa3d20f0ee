/*
 * Draws the ISPs tab each frame: one checkbox row per feed source with its last fetch time, an
 * input for a new AS number, and a grid of the blocked numbers with their org and prefix count. A
 * press of "Add" is acted on only after the input row and its separator are laid out. The grid
 * then reads a blocklist snapshot taken after that call.
 */
#include "ui/panels/isps_tab.hpp"

#include <imgui.h>

#include <string>

#include <fmt/format.h>

#include "app/asn_rules.hpp"
#include "ui/panels/panel_widgets.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr float SECTION_SPACING = 6;

// One line however narrow the panel: the time is cut with "…" rather than run past its edge.
void feed_status_row(const std::string& name, bool& enabled, const std::optional<UtcTime>& fetched_at) {
  ui::checkbox(name.c_str(), &enabled);
  ImGui::SameLine();
  // With no buttons, button_row gives this text the whole width from the cursor to the content
  // edge. Because `stays` is set, the text is only cut and never left out.
  ui::button_row({{.text = fetched_at ? fmt::format("fetched {}", format_utc(*fetched_at, "%Y-%m-%d %H:%M"))
                                      : std::string("never fetched"),
                   .style = ui::TextStyle::Weak,
                   .stays = true}},
                 {});
}

// True when "Add" was pressed.
bool add_asn_row(std::string& text) {
  ui::input_text("##add_asn", &text);
  ImGui::SameLine();
  return ui::button("Add");
}

void blocked_asn_grid(FirewallApp& app, const std::vector<std::uint32_t>& asns) {
  // The loop below reads prefixes[i] beside asns[i], so it relies on one count per number, in the
  // same order.
  const std::vector<std::size_t>& prefixes = app.isps_view.prefix_counts.counts(app.tables, asns);
  // With no tables loaded, or no ASN table among them, table stays null and every org shows
  // "unknown".
  const AsnTable* table = app.tables && app.tables->asn ? &*app.tables->asn : nullptr;
  // When BeginTable returns false, nothing is drawn and EndTable is skipped, since ImGui calls
  // EndTable only after a true BeginTable.
  if (!ImGui::BeginTable("blocked_asn_grid", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) return;
  ImGui::TableNextRow();
  for (const char* header : {"ASN", "Org", "Prefixes"}) {
    ImGui::TableNextColumn();
    ui::strong_text(header);
  }
  for (std::size_t i = 0; i < asns.size(); ++i) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(std::to_string(asns[i]).c_str());
    ImGui::TableNextColumn();
    const std::optional<std::string_view> org = table ? table->orgs.find(asns[i]) : std::nullopt;
    const std::string_view org_text = org.value_or("unknown");
    // The org is a string_view with no guaranteed terminator, so the end pointer is passed.
    ImGui::TextUnformatted(org_text.data(), org_text.data() + org_text.size());
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(std::to_string(prefixes[i]).c_str());
  }
  ImGui::EndTable();
}

}  // namespace

void draw_isps_tab(FirewallApp& app) {
  ImGui::TextUnformatted("Threat feeds");
  for (FeedSource& feed : app.feed_sources) feed_status_row(feed.name, feed.enabled, feed.fetched_at);
  ui::spaced_separator(SECTION_SPACING);
  ImGui::TextUnformatted("Add ASN");
  const bool add = add_asn_row(app.isps_view.asn_text);
  ui::spaced_separator(SECTION_SPACING);
  if (add) add_blocked_asn(app, app.isps_view.asn_text);

  // Taken after the add call and by value, so the grid lists whatever the settings hold at this
  // point in the frame.
  const std::vector<std::uint32_t> asns = blocklist_snapshot(*app.settings).asns;
  if (asns.empty()) {
    ImGui::TextUnformatted("No ASNs blocked.");
  } else {
    blocked_asn_grid(app, asns);
  }
}

}  // namespace hm
