// Start-up of Harrowmark: reads the command line, loads every file of the data folder, builds
// the shared state, starts every worker with its queues, sends the first filter set, writes
// startup.log and runs the window on this thread until it closes for good. With
// "--remove-all-rules" it only removes the program's filters, and ends with exit code 1 when
// it could not.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <GLFW/glfw3.h>

#include "app/app_lists.hpp"
#include "app/balloons.hpp"
#include "app/blocked_today.hpp"
#include "app/firewall_app.hpp"
#include "app/launch_options.hpp"
#include "app/second_start.hpp"
#include "app/selftest_rows.hpp"
#include "app/startup_log.hpp"
#include "app/tray.hpp"
#include "app/window_icon.hpp"
#include "app/window_placement.hpp"
#include "config/config.hpp"
#include "config/rule_set_loading.hpp"
#include "config/settings_store.hpp"
#include "platform/files.hpp"
#include "core/threads.hpp"
#include "feeds/scheduler.hpp"
#include "log/event_log.hpp"
#include "lokar/ip_tables.hpp"
#include "monitor/monitor.hpp"
#include "platform/data_folder_claim.hpp"
#include "platform/end_requests.hpp"
#include "platform/filter_engine_choice.hpp"
#include "platform/library_search.hpp"
#include "platform/parent_console.hpp"
#include "platform/system_services.hpp"
#include "platform/window_hider.hpp"
#include "signer/signer_warmup.hpp"
#include "signer/signer_worker.hpp"
#include "ui/shell/gui_loop.hpp"
#include "wfp/wfp_diag.hpp"
#include "wfp/filter_removal.hpp"
#include "wfp/wfp_worker.hpp"

namespace hm {
namespace {

// Monitors are listed through the window system, which must be up for it; when it cannot
// start, the list is empty and the window's own start reports why.
std::vector<MonitorInfo> list_monitors() {
  if (!glfwInit()) return {};
  return enumerate_monitors(*make_system_display_list());
}

int run(const LaunchOptions& options) {
  if (options.remove_all) {
    // The real engine or the reason it cannot remove: a stand-in would report a removal that did
    // not happen.
    const std::filesystem::path diag_path = data_dir() / WFP_DIAG_FILE;
    std::shared_ptr<WfpEngineApi> engine = real_filter_engine(
        FilterEngineRequest{[&diag_path](std::string_view line) { append_wfp_diag(diag_path, line); }});
    const auto removed = remove_all_rules(engine.get());
    std::fprintf(stderr, "%s\n", remove_all_rules_report(removed, engine.get()).c_str());
    // A removal that did not happen must not pass for one with whoever called it (a script
    // would go on as if the machine no longer filtered).
    return removed ? 0 : 1;
  }
  const std::filesystem::path dir = data_dir();
  // One program per data folder, before anything of it is read or written: another start on it
  // brings the running program's window forward, as its tray's "Show window" does, and ends.
  auto [show_tx, show_rx] = make_channel<ShowWindowRequest>();
  auto claim = claim_data_folder(dir, [tx = std::move(show_tx)]() mutable {
    (void)tx.send(ShowWindowRequest{});
    wake_gui_loop();
  });
  if (!claim) {
    const std::string text = second_start_text(claim.error(), dir);
    std::fprintf(stderr, "%s\n", text.c_str());
    if (!claim.error().window_shown && !options.hidden_test)
      tell_start_refused(std::string(SECOND_START_TITLE), text);
    return claim.error().window_shown ? 0 : 1;
  }
  // Nothing from here on needs the console the program was started from, unless it cannot start
  // its window: a firewall must not end with that console's Ctrl+C or closing.
  detach_parent_console();
  if (options.hidden_test) start_window_hider();
  // A logout, a shutdown or Ctrl+C ends the program as "Exit" does; one that comes during
  // start-up is answered by the first frame.
  auto [end_tx, end_rx] = make_channel<EndRequest>();
  watch_end_requests([tx = std::move(end_tx)]() mutable {
    (void)tx.send(EndRequest{});
    wake_gui_loop();
  });

  const auto diag_path = dir / WFP_DIAG_FILE;
  report_refused_writes([diag_path](std::string_view line) { append_wfp_diag(diag_path, line); });
  const auto config_path = dir / "config.json";
  const auto blocklist_path = dir / "blocklist.json";
  std::optional<UnreadableFile> unreadable_config;
  Config config = load_config(config_path, unreadable_config);
  std::optional<UnreadableFile> unreadable_blocklist;
  Blocklist blocklist = load_blocklist(blocklist_path, unreadable_blocklist);
  migrate_legacy_rules(blocklist, blocklist_path);
  auto store = std::make_shared<SettingsStore>(std::move(config), std::move(blocklist), config_path, blocklist_path,
                                               std::move(unreadable_config), std::move(unreadable_blocklist));

  auto tables = std::make_shared<const IpTables>(load_ip_tables(dir));
  auto event_log = open_event_log(*store, dir, UtcTime::now());

  // The WFP worker and the connection monitor.
  const FilterEngineRequest engine_request{[diag_path](std::string_view line) { append_wfp_diag(diag_path, line); }};
  FilterEngineChoice engine_choice = choose_filter_engine(engine_request);
  std::shared_ptr<WfpEngineApi> wfp_api = engine_choice.api;
  std::shared_ptr<FileSystem> fs = make_system_file_system();
  const bool persistent = config_snapshot(*store).persistent_rules;
  auto [command_tx, command_rx] = make_channel<WfpCommand>();
  auto [block_tx, block_rx] = make_channel<BlockEvent>();
  auto wfp_status = std::make_shared<WfpStatus>();
  wfp_status->set_not_filtering(engine_choice.not_filtering);
  start_detached_thread("WFP worker", run_wfp_worker, std::move(command_rx), std::move(block_tx), wfp_status,
                        WfpWorkerSetup{wfp_api, fs, diag_path, persistent, engine_choice.name != "stand-in"});
  auto [monitor_tx, monitor_rx] = make_channel<MonitorMsg>();
  MonitorPlatform monitor_platform;
  // Only the sockets the monitor reports need their owners looked up.
  monitor_platform.tables = make_system_connection_tables(monitor_keeps_remote);
  monitor_platform.processes = make_system_process_info();
  start_detached_thread("connection monitor", run_monitor, std::move(monitor_tx), store, tables,
                        std::move(monitor_platform));

  auto alert_engine = load_alert_engine(dir, store);
  auto watch_engine = make_watch_engine(store, alert_engine, fs);

  // Counted before the worker's first command: that apply replaces every filter of the program,
  // leftovers included, so a count taken after it would depend on which thread came first.
  const std::uint64_t leftover = persistent ? 0 : count_leftover_persistent(wfp_api.get());
  (void)command_tx.send(WfpCommand{RuleSet{blocklist_snapshot(*store), tables, config_snapshot(*store).allowlist_mode}});

  std::optional<TrayHandle> tray;
  const IconImage icon = window_icon();
  tray = start_tray(make_system_tray_host(icon.width, icon.height, icon.rgba), wake_gui_loop);
  const bool tray_ok = tray.has_value();
  write_startup_line(dir, UtcTime::now(), StartupFacts{tray_ok, leftover, options.selftest, options.minimized});
  MapCountries world_map = load_world_map();

  std::shared_ptr<const HttpsClient> https = make_system_https_client();
  auto [notice_tx, notice_rx] = make_channel<SchedulerNotice>();
  start_detached_thread("scheduler", run_scheduler, SchedulerContext{dir, store, std::move(notice_tx), https, {}});

  std::shared_ptr<SignatureVerifier> verifier = make_system_signature_verifier();
  SignerClient signer = start_signer_worker(dir, verifier);

  start_balloon_worker(make_system_notifier());
  auto app = std::make_unique<FirewallApp>();
  std::shared_ptr<ProcessLauncher> launcher = make_system_process_launcher();
  app->platform.data_dir = dir;
  app->platform.fs = fs;
  // Removals from the window act on the real filters: through the worker's engine when that is
  // the real one, else through one of their own, which says why it cannot. The engine's choice
  // has told wfp-diag.log of the environment already.
  app->platform.wfp_api = engine_choice.name == "stand-in" ? real_filter_engine(FilterEngineRequest{}) : wfp_api;
  app->platform.launcher = launcher;
  app->platform.file_dialogs = make_system_file_dialogs(launcher);
  app->platform.show_toast = [](const std::string& title, const std::string& body) { show_toast(title, body); };
  app->platform.https = https;
  app->platform.logon_task = make_system_logon_task();
  app->platform.list_monitors = list_monitors;
  app->scheduler_rx = std::move(notice_rx);
  app->end_requests = std::move(end_rx);
  app->show_requests = std::move(show_rx);
  app->signer = std::move(signer);
  app->tray = std::move(tray);
  app->settings = store;
  app->tables = tables;
  app->event_log = event_log;
  app->world_map = world_map;
  app->wfp = WfpHandle{std::move(command_tx), std::move(block_rx), wfp_status};
  app->alert_engine = alert_engine;
  app->watch_engine = watch_engine;
  app->today_text = utc_date_text(UtcTime::now());
  app->leftover_count = leftover;
  app->show_leftover_rules = leftover > 0;
  app->feed_sources = builtin_feeds();
  app->monitors = list_monitors();
  app->hidden_test = options.hidden_test;
  // A hidden window without an icon could never be shown again.
  app->window_shown = !options.minimized || (!tray_ok && !options.hidden_test);
  if (options.selftest) app->selftest_rows = build_selftest_rows(*options.selftest, UtcTime::now());
  // The monitor's snapshots become tables off this thread; the window only swaps them in.
  app->conn_view = build_connection_view({}, app->selftest_rows);
  auto [window_conn_tx, window_conn_rx] = make_channel<ConnectionMsg>();
  auto [retired_tx, retired_rx] = make_channel<ConnectionViewPtr>();
  app->monitor_rx = std::move(window_conn_rx);
  app->retired_views = std::move(retired_tx);
  start_detached_thread("connection table preparer", run_snapshot_preparer,
                        SnapshotPreparer(app->conn_view, app->selftest_rows), std::move(monitor_rx),
                        std::move(window_conn_tx), std::move(retired_rx));
  rescan_folder_rules(app->folder_rules, blocklist_snapshot(*store), *fs);
  warm_signer_cache(*app->signer.cache, *verifier, app->folder_rules.exe_signers);
  sync_app_lists(*app);

  GuiOptions gui;
  gui.start = [monitors = app->monitors, settings = config_snapshot(*store)](const FrameExtents& frame) {
    return WindowStart{restore_window_placement(monitors, settings, frame), min_window_size(monitors, settings, frame)};
  };
  gui.visible = app->window_shown;
  gui.ui_state_path = dir / "ui-state";
  gui.icon_width = icon.width;
  gui.icon_height = icon.height;
  gui.icon_rgba = icon.rgba;
  if (auto ran = run_gui(gui, *app); !ran) {
    attach_parent_console();
    std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
    return 1;
  }
  // What the save throttle and the flood summaries held back is written before the workers are
  // told to stop.
  flush_baseline(*app->alert_engine->lock());
  write_held_back_blocks(*app->event_log);
  release_app(*app);
  return 0;
}

}  // namespace
}  // namespace hm

int main(int argc, char** argv) {
  hm::restrict_library_search();
  hm::attach_parent_console();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const int code = hm::run(hm::parse_launch_options(args));
  // Worker threads may still be running: end without static destructors racing them.
  std::fflush(nullptr);
  std::_Exit(code);
}
