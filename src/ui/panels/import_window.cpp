/*
 * Shows the window that asks how to apply a pending blocklist import: the file path, a preview of
 * what merging or replacing would change, and three buttons. The window exists only while
 * app.pending_import is set; each choice, and closing the window, empties it.
 */
#include "ui/panels/import_window.hpp"

#include <imgui.h>

#include <string>

#include "app/blocklist_import.hpp"
#include "core/utf8.hpp"
#include "ui/panels/panel_widgets.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

constexpr float IMPORT_WINDOW_WIDTH = 520;

// The window's answer in this frame.
struct ImportRequest {
  bool merge = false;
  bool replace = false;
  bool cancel = false;
};

void import_buttons(ImportRequest& request) {
  if (ui::button("Merge")) request.merge = true;
  ui::hover_text("Union with existing rules.");
  ImGui::SameLine();
  if (ui::button("Replace")) request.replace = true;
  ui::hover_text("Discard existing rules and apply the file as-is.");
  ImGui::SameLine();
  if (ui::button("Cancel")) request.cancel = true;
}

void draw_import_window(const std::string& path, const ImportPreview& preview, ImportRequest& request) {
  ImGui::PushTextWrapPos(0.0f);
  ui::small_text(path);
  ui::spaced_separator(6);
  ImGui::TextUnformatted(("Merge would change: " + preview.merge).c_str());
  ImGui::TextUnformatted(("Replace would change: " + preview.replace).c_str());
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 6));
  import_buttons(request);
}

}  // namespace

void show_import_window(FirewallApp& app) {
  if (!app.pending_import) return;
  // Kept while the rules stay the same; a change made elsewhere while the window is open shows
  // at once.
  const ImportPreview preview = pending_import_preview(app);
  const std::string path = utf8_lossy(app.pending_import->path.string());
  ImportRequest request;
  bool open = true;
  ImGui::SetNextWindowSize(ImVec2(IMPORT_WINDOW_WIDTH, 0));
  if (ImGui::Begin("Import blocklist", &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings))
    draw_import_window(path, preview, request);
  ImGui::End();

  // Merge is checked before Replace; each moves the import out and empties the pending slot before
  // applying it, so the window is gone by the next frame.
  if (request.merge) {
    const PendingImport chosen = std::move(*app.pending_import);
    app.pending_import.reset();
    merge_import(app, chosen.blocklist);
  } else if (request.replace) {
    // Not const here, so the blocklist can be moved into replace_import.
    PendingImport chosen = std::move(*app.pending_import);
    app.pending_import.reset();
    replace_import(app, std::move(chosen.blocklist));
  } else if (request.cancel || !open) {
    app.pending_import.reset();
  }
}

}  // namespace hm
