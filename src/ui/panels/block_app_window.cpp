/*
 * Shows the window for cutting one executable off the internet, with country and ASN exceptions
 * the user can add and remove before confirming. Each frame, draw_block_app_window reads and edits
 * the dialog held in app.block_app_dialog through the add and remove helpers, while the two
 * buttons only set flags in a ConfirmRequest. show_block_app_window acts on those flags after End:
 * confirming moves the dialog out and empties it before confirm_block_app runs, while Cancel or
 * the title-bar close just discard it.
 */
#include "ui/panels/block_app_window.hpp"
#include "ui/shell/theme.hpp"

#include <imgui.h>

#include <string>

#include <fmt/format.h>

#include "app/block_app_dialog.hpp"
#include "ui/panels/panel_widgets.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr const char* TITLE = "Block app (no internet)";
constexpr float WINDOW_WIDTH = 460;
constexpr float SECTION_SPACING = 6;

// One group per entry, wrapped; gives the entry whose "x" was pressed.
template <class T, class Text>
std::optional<T> exception_chips(const std::vector<T>& entries, const char* kind, Text text_of) {
  // Holds at most one entry; with one click per frame only one "x" can fire.
  std::optional<T> removed;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string text = text_of(entries[i]);
    // Every chip's button shows the same "x", so the kind and index after ## keep the IDs apart;
    // the second country chip, for example, gets "x##country_1".
    const std::string close = fmt::format("x##{}_{}", kind, i);
    // Wraps before the group when the text, the gap and the "x" button no longer fit on the
    // current line; the first chip gets no SameLine and so starts its own line.
    if (i > 0) ui::same_line_or_wrap(ImGui::CalcTextSize(text.c_str()).x + spacing + ui::button_width(close.c_str()));
    ImGui::BeginGroup();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text.c_str());
    ImGui::SameLine();
    // A copy, so the value outlives the caller's removal of it from the vector.
    if (ui::button(close.c_str())) removed = entries[i];
    ImGui::EndGroup();
  }
  return removed;
}

// True when the "Add" beside the field was pressed.
bool input_row(const char* field, std::string& text, const char* add) {
  ui::input_text(field, &text);
  ImGui::SameLine();
  return ui::button(add);
}

void block_app_buttons(ConfirmRequest& request) {
  if (ui::button("Block app")) request.confirm = true;
  ImGui::SameLine();
  if (ui::button("Cancel")) request.cancel = true;
}

void draw_block_app_window(BlockAppDialog& dialog, ConfirmRequest& request) {
  ui::small_text(dialog.exe_path);
  ui::spaced_separator(SECTION_SPACING);

  ImGui::TextUnformatted("Exceptions by country (ISO code, e.g. US):");
  if (input_row("##exception_country", dialog.country_input, "Add##country")) add_exception_country(dialog);
  const std::optional<std::string> removed_country =
      exception_chips(dialog.exception_countries, "country", [](const std::string& code) { return code; });
  if (removed_country) remove_exception_country(dialog, *removed_country);
  ui::spaced_separator(SECTION_SPACING);

  ImGui::TextUnformatted("Exceptions by ASN:");
  if (input_row("##exception_asn", dialog.asn_input, "Add##asn")) add_exception_asn(dialog);
  const std::optional<std::uint32_t> removed_asn =
      exception_chips(dialog.exception_asns, "asn", [](std::uint32_t asn) { return std::to_string(asn); });
  if (removed_asn) remove_exception_asn(dialog, *removed_asn);
  ui::spaced_separator(SECTION_SPACING);

  block_app_buttons(request);
}

}  // namespace

void show_block_app_window(FirewallApp& app) {
  if (!app.block_app_dialog) return;
  ConfirmRequest request;
  bool open = true;
  // The width is fixed and the height follows the contents, which grow with the exceptions.
  ImGui::SetNextWindowSize(ImVec2(WINDOW_WIDTH, 0));
  if (ImGui::Begin(TITLE, &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize)) {
    ControlOutlines outlines;
    draw_block_app_window(*app.block_app_dialog, request);
  }
  ImGui::End();

  // Confirm counts only while the window is still open; pressing it in the frame the window is
  // closed falls to the discard branch.
  if (open && request.confirm) {
    // Moved out and the optional emptied first, so the dialog is already closed when
    // confirm_block_app acts on its contents.
    const BlockAppDialog dialog = std::move(*app.block_app_dialog);
    app.block_app_dialog.reset();
    confirm_block_app(app, dialog);
  } else if (request.cancel || !open) {
    app.block_app_dialog.reset();
  }
}

}  // namespace hm
