#include "ui/shell/frame.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/balloons.hpp"
#include "app/block_events.hpp"
#include "app/connection_events.hpp"
#include "app/frame_flags.hpp"
#include "app/missing_program_notes.hpp"
#include "app/desktop_open.hpp"
#include "app/rule_dialogs.hpp"
#include "app/threat_list_update.hpp"
#include "app/timed_work.hpp"
#include "app/undo.hpp"
#include "app/window_actions.hpp"
#include "app/window_placement.hpp"
#include "platform/files.hpp"
#include "ui/map/world_map_view.hpp"
#include "ui/shell/main_layout.hpp"
#include "ui/shell/theme.hpp"
#include "ui/shell/toast_bar.hpp"
#include "ui/shell/windows.hpp"

namespace hm {

namespace {

void assert_visibility(FirewallApp& app, WindowShell& shell) {
  if (!app.window_shown) {
    shell.hide();
  } else if (app.visible_resends > 0) {
    shell.show();
    --app.visible_resends;
  }
}

std::optional<WindowPlacement> current_placement(const WindowShell& shell) {
  const WindowGeometry geometry = shell.geometry();
  if (!geometry.inner) return std::nullopt;
  const WindowRect& corner = geometry.outer ? *geometry.outer : *geometry.inner;
  WindowPlacement p{corner.x, corner.y, geometry.inner->w, geometry.inner->h, geometry.maximized.value_or(false)};
  if (!std::isfinite(p.w) || !std::isfinite(p.h) || p.w <= 0 || p.h <= 0) return std::nullopt;
  return p;
}

void store_placement(FirewallApp& app, FrameContext& ctx, const WindowPlacement& p) {
  app.placement = p;
  update_config(*app.settings, [&](Config& config) { config.window = p; });
  if (ctx.store) {
    ctx.store->set_record(PLACEMENT_RECORD_KEY, placement_record_text(p));
    ctx.store->write_now();
  }
}

// A dragged window changes place every frame; it is saved once it has stayed put for a moment,
// so a drag costs one write of config.json rather than one per frame.
void track_window_placement(FirewallApp& app, FrameContext& ctx) {
  const std::optional<WindowPlacement> seen = current_placement(ctx.shell);
  if (!seen) return;
  const MonoTime now = app.platform.mono_clock();
  if (app.placement == seen) {
    app.moving_placement.reset();
    return;
  }
  if (app.moving_placement != seen) {
    app.moving_placement = seen;
    app.moving_since = now;
    return;
  }
  if (now - *app.moving_since >= PLACEMENT_SETTLE_MS) {
    store_placement(app, ctx, *seen);
    app.moving_placement.reset();
  }
}

void handle_tray_command(FirewallApp& app, WindowShell& shell, TrayCommand command) {
  switch (command) {
    case TrayCommand::Toggle:
      app.window_shown = !app.window_shown;
      if (app.window_shown) {
        shell.show();
        shell.focus();
      } else {
        shell.hide();
      }
      break;
    case TrayCommand::Shown:
      app.window_shown = true;
      shell.show();
      shell.focus();
      break;
    case TrayCommand::Hidden:
      app.window_shown = false;
      shell.hide();
      break;
    case TrayCommand::TogglePause:
      set_blocking_paused(app, !app.wfp.status->paused);
      break;
    case TrayCommand::OpenDataFolder:
      open_data_folder(app);
      break;
    case TrayCommand::RemoveAllRulesAndExit:
      remove_all_rules_before_exit(app);
      shell.close();
      break;
    case TrayCommand::Exit:
      app.exit_requested = true;
      shell.close();
      break;
  }
}

void take_tray_commands(FirewallApp& app, WindowShell& shell) {
  if (!app.tray) return;
  while (std::optional<TrayCommand> command = app.tray->commands.try_recv()) handle_tray_command(app, shell, *command);
}

void take_end_requests(FirewallApp& app, WindowShell& shell) {
  while (app.end_requests.try_recv()) handle_tray_command(app, shell, TrayCommand::Exit);
}

void take_show_requests(FirewallApp& app, WindowShell& shell) {
  while (app.show_requests.try_recv()) handle_tray_command(app, shell, TrayCommand::Shown);
}

// A close of the window only hides it while the icon can bring it back.
void handle_close_request(FirewallApp& app, WindowShell& shell) {
  if (!shell.close_requested() || app.exit_requested) return;
  if (app.settings->read()->config.minimize_to_tray && app.tray && app.tray->started) {
    shell.cancel_close();
    shell.hide();
    app.window_shown = false;
  }
}

void publish_tray_state(FirewallApp& app) {
  if (!app.tray) return;
  const BaselineMode mode = app.settings->read()->config.baseline.mode;
  app.tray->state->write(TrayStateValues{app.window_shown, app.wfp.status->paused, mode});
}

void handle_keyboard(FirewallApp& app) {
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    app.selected_country.reset();
    app.pinned_exe.reset();
    app.map_view.menu_country.reset();  // the map's menu closes when it draws next
  }
  app.hovered_exe.reset();
  // The GUI loop hands on the window system's key codes, whose letters are their upper-case
  // ASCII codes.
  if (ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed('F', false)) {
    app.focus_search = true;
    app.current_tab = MainTab::Connections;
  }
}

void take_scheduler_notices(FirewallApp& app) {
  while (std::optional<SchedulerNotice> notice = app.scheduler_rx.try_recv()) {
    app.status_line = fmt::format("{}: {}", notice->title, notice->body);
    app.platform.show_toast(notice->title, notice->body);
  }
}

// Newest first; alerts of one time keep their order in the engine's list. Copied and sorted
// again only when the engine's list differs from the one copied last: comparing costs no
// allocation, copying a full list costs thousands.
void copy_alert_view(FirewallApp& app) {
  {
    auto engine = app.alert_engine->lock();
    if (engine->alerts.alerts == app.alert_view_source) return;
    app.alert_view_source = engine->alerts.alerts;
  }
  app.alert_view = app.alert_view_source;
  std::stable_sort(app.alert_view.begin(), app.alert_view.end(),
                   [](const Alert& a, const Alert& b) { return a.ts > b.ts; });
}

// A failed apply stays in the status line until an apply succeeds, so the window never looks
// protected while the filters are not what the rules say; "Apply now" can then try again.
void show_apply_failure(FirewallApp& app) {
  const WfpApplyOutcome outcome = app.wfp.status->apply_outcome();
  const std::string failed = engine_status(app, "apply failed: ");
  if (outcome.failures != app.shown_apply_failures && outcome.error) {
    app.shown_apply_failures = outcome.failures;
    app.apply_pending = true;
    app.status_line = failed + *outcome.error;
  } else if (!outcome.error && app.status_line.starts_with(failed)) {
    app.status_line.clear();
  }
}

}  // namespace

void update_frame(FirewallApp& app, FrameContext& ctx) {
  apply_theme();
  set_toast_hidden_test(app.hidden_test);
  const bool was_shown = app.window_shown;
  take_tray_commands(app, ctx.shell);
  take_end_requests(app, ctx.shell);
  take_show_requests(app, ctx.shell);
  assert_visibility(app, ctx.shell);
  // A hidden window cannot be moved, and asking the window system where it is takes several
  // round trips to it: a window hidden before this frame leaves its placement alone, and one
  // shown again in it is not asked before the window system has put it back.
  if (was_shown && app.settings->read()->config.remember_window_position) track_window_placement(app, ctx);
  handle_keyboard(app);
  handle_close_request(app, ctx.shell);
  // Where the window was when it was hidden is where the user left it: a move that had not yet
  // settled is saved now, as nothing is tracked while it is hidden.
  if (!app.window_shown) save_settling_placement(app, ctx);
  take_scheduler_notices(app);
  publish_tray_state(app);
  drain_signer_replies(app.signer);

  FrameFlags flags;
  // Messages left for later frames are taken in the next frame, which follows at once.
  if (handle_connection_events(app, flags)) ctx.shell.repaint_after(std::chrono::milliseconds(0));
  handle_block_events(app, flags);
  run_timed_work(app, flags);
  copy_alert_view(app);
  show_missing_programs(app);
  show_apply_failure(app);

  collect_threat_list_update(app);
  take_open_failures(app);
  // The desktop's file dialogs answered since the last frame (an import opens its window).
  take_file_dialog_answers(app);

  if (app.window_shown) {
    if (!app.layout.laid_out) ctx.shell.repaint_after(NEW_LAYOUT_REPAINT_MS);
    app.layout.laid_out = true;
    draw_main_layout(app, ctx.country_layer);
    if (app.map_view.animating) ctx.shell.repaint_after(MAP_ANIMATION_REPAINT_MS);
    draw_windows(app, ctx);
    if (draw_toast_bar(app)) ctx.shell.repaint_after(CHANGE_TOAST_REPAINT_MS);
  } else {
    // Nobody sees a hidden window: its panels are not laid out (with a large table that is
    // most of a frame's work), while what the frame takes in and what runs out go on.
    app.layout.laid_out = false;
    if (keep_change_toast(app)) ctx.shell.repaint_after(CHANGE_TOAST_REPAINT_MS);
  }
  ctx.shell.repaint_after(FRAME_REPAINT_MS);
}

void save_ui_state(const FirewallApp& app, UiStateStore& store) {
  (void)append_line(app.platform.data_dir / "hide-diag.log",
                    format_utc(app.platform.utc_clock(), "%Y-%m-%dT%H:%M:%SZ") + " GUI state save hook ran");
  if (app.placement) store.set_record(PLACEMENT_RECORD_KEY, placement_record_text(*app.placement));
}

void save_settling_placement(FirewallApp& app, FrameContext& ctx) {
  if (app.moving_placement && app.placement != app.moving_placement) store_placement(app, ctx, *app.moving_placement);
  app.moving_placement.reset();
}

}  // namespace hm
