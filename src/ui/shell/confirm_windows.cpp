/*
 * Shows four confirmation windows, each tied to a flag on the app. ask draws a window while its
 * flag is set, clears the flag once the window is answered or closed, and returns that frame's
 * answer. Each show function acts only on a confirm; a cancel or a close leaves nothing further to
 * do. The allowlist window builds its candidate list before asking, so the programs it shows are
 * the ones that enable_allowlist_mode receives.
 */
#include "ui/shell/confirm_windows.hpp"

#include <imgui.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/window_actions.hpp"
#include "ui/dialog_window.hpp"
#include "ui/text_styles.hpp"
#include "ui/widgets.hpp"

namespace hm {

namespace {

void label(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }
void gap(float height) { ImGui::Dummy(ImVec2(0, height)); }

// One row of plain buttons, the confirming one first.
void confirm_buttons(const char* confirm, const char* cancel, ConfirmRequest& request) {
  // Both flags start false, so a frame without a click answers neither.
  if (ui::button(confirm)) request.confirm = true;
  ImGui::SameLine();
  if (ui::button(cancel)) request.cancel = true;
}

// Shows the window while `open_field` is set and gives its answer for this frame; the window
// closes when it was answered or closed (closing counts as cancel).
template <class Contents>
ConfirmRequest ask(const char* title, float width, bool& open_field, Contents&& contents) {
  ConfirmRequest request;
  // With the flag unset the request is empty, and the caller's check of confirm fails.
  if (!open_field) return request;
  bool open = true;
  // The contents are drawn only when begin_dialog returns true, while end_dialog always runs.
  if (ui::begin_dialog(title, width, &open)) contents(request);
  ui::end_dialog();
  // A click on Cancel sets cancel, and the close button clears open; either one clears the field.
  // With no answer the field stays set, and the window is shown again next frame.
  open_field = open && !request.confirm && !request.cancel;
  return request;
}

void draw_allowlist_confirm(std::string_view intro, const std::vector<std::string>& candidates,
                            ConfirmRequest& request) {
  label(intro);
  gap(4);
  for (const std::string& path : candidates) ui::small_text(path);
  gap(8);
  ui::weak_text("You can remove any of these later from blocklist.json or the Processes tab.");
  gap(8);
  confirm_buttons("Enable allowlist mode", "Cancel", request);
}

void draw_persistent_confirm(ConfirmRequest& request) {
  label("Persistent mode makes the firewall rules survive application exit AND reboots. This is appropriate for "
        "always-on protection, but comes with consequences:");
  gap(4);
  label("• Rules remain active even if the app is uninstalled.");
  label("• You must use \"Remove all rules and exit\" to clean up.");
  label("• A corrupt rule set can only be fixed by running this app again.");
  gap(8);
  confirm_buttons("Enable persistent mode", "Cancel", request);
}

void draw_leftover_rules_window(std::string_view found, std::uint64_t leftover_count, ConfirmRequest& request) {
  // found is a format string taken from the platform texts and filled with the count; fmt::runtime
  // is needed because it is not known at compile time.
  label(fmt::format(fmt::runtime(found), leftover_count));
  label("You are currently running in dynamic mode, so these filters are not managed by this session. Remove them "
        "now?");
  gap(8);
  confirm_buttons("Remove them", "Leave them alone", request);
}

void draw_clear_all_confirm(std::string_view note, ConfirmRequest& request) {
  label(note);
  gap(8);
  confirm_buttons("Clear everything", "Cancel", request);
}

}  // namespace

void show_allowlist_confirm(FirewallApp& app) {
  if (!app.confirm_allowlist) return;
  // Rebuilt each frame while the window is open, before ask, so the list drawn and the list
  // enabled after a confirm come from the same call.
  const std::vector<std::string> candidates =
      allowlist_candidates(app.platform.executable_path(), app.platform.texts.allowlist_programs);
  const ConfirmRequest answer =
      ask("Enable allowlist mode?", 480, app.confirm_allowlist, [&](ConfirmRequest& request) {
        draw_allowlist_confirm(app.platform.texts.allowlist_intro, candidates, request);
      });
  if (answer.confirm) enable_allowlist_mode(app, candidates);
}

void show_persistent_confirm(FirewallApp& app) {
  // The contents need no app state, so the drawing function is passed directly instead of a
  // lambda.
  const ConfirmRequest answer = ask("Enable persistent mode?", 480, app.confirm_persistent, draw_persistent_confirm);
  if (answer.confirm) enable_persistent_mode(app);
}

void show_leftover_rules_window(FirewallApp& app) {
  const ConfirmRequest answer = ask("Leftover persistent rules", 460, app.show_leftover_rules,
                                    [&](ConfirmRequest& request) {
                                      draw_leftover_rules_window(app.platform.texts.filters.leftover_found,
                                                                 app.leftover_count, request);
                                    });
  // The count is read from app.leftover_count each frame the window is open.
  if (answer.confirm) remove_leftover_rules(app);
}

void show_clear_all_confirm(FirewallApp& app) {
  const ConfirmRequest answer = ask("Clear every rule?", 420, app.confirm_clear_all, [&](ConfirmRequest& request) {
    draw_clear_all_confirm(app.platform.texts.filters.clear_all_note, request);
  });
  if (answer.confirm) clear_all_rules(app);
}

}  // namespace hm
