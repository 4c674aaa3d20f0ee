#pragma once
// The application object: the GUI thread's ends of every queue, the handles of the shared
// state, and everything the window shows and remembers between frames. Only the GUI thread
// touches it; releasing it is what tells the worker threads to stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/connection_rows.hpp"
#include "app/connection_view.hpp"
#include "app/process_groups.hpp"
#include "app/tray.hpp"
#include "app/view_state.hpp"
#include "app/window_placement.hpp"
#include "baseline/alert_engine.hpp"
#include "config/folder_rules.hpp"
#include "config/settings_store.hpp"
#include "core/channel.hpp"
#include "core/mono_clock.hpp"
#include "core/utc_time.hpp"
#include "feeds/scheduler.hpp"
#include "feeds/threat_lists.hpp"
#include "log/event_log.hpp"
#include "lokar/ip_tables.hpp"
#include "map/map_view.hpp"
#include "map/world_map.hpp"
#include "monitor/connection.hpp"
#include "platform/system_texts.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/file_system.hpp"
#include "platform/https_client.hpp"
#include "platform/logon_task.hpp"
#include "platform/process_launcher.hpp"
#include "platform/process_path.hpp"
#include "platform/wfp_engine.hpp"
#include "signer/signer_client.hpp"
#include "watch/watch_engine.hpp"
#include "wfp/wfp_worker.hpp"

namespace hm {

inline constexpr std::chrono::seconds AUTOSAVE_SECS{10};
inline constexpr std::chrono::seconds HIDDEN_TEST_AUTOSAVE_SECS{3};
// Frames that re-send "visible" for a shown window, for window managers that miss the first.
inline constexpr std::uint32_t VISIBLE_RESENDS = 4;

// What the application object works with of the system: real services from `main`, stand-ins
// in tests.
struct AppPlatform {
  std::filesystem::path data_dir;
  std::shared_ptr<const FileSystem> fs;
  // The filtering engine for removals made from the window: the system's real one, never the
  // stand-in (a removal there would remove nothing real); null where there is none.
  std::shared_ptr<WfpEngineApi> wfp_api;
  std::shared_ptr<ProcessLauncher> launcher;
  std::shared_ptr<const HttpsClient> https;  // the threat-list downloads of the toolbar
  std::shared_ptr<FileDialogs> file_dialogs;  // open, save and folder dialogs; none where there are none
  // "Start with Windows"; null where there is none.
  std::shared_ptr<LogonTaskScheduler> logon_task;
  std::function<std::optional<std::filesystem::path>()> executable_path = current_executable_path;
  // The displays as they are now (the settings window lists them again on request).
  std::function<std::vector<MonitorInfo>()> list_monitors = [] { return std::vector<MonitorInfo>(); };
  UtcClock utc_clock = system_utc_clock();
  MonoClock mono_clock = system_mono_clock();
  // What the window says about the system, and the system programs allowlist mode approves.
  SystemTexts texts = system_texts();
  // Shows a notification-area balloon; does not wait.
  std::function<void(const std::string& title, const std::string& body)> show_toast = [](const auto&, const auto&) {};
};

struct ThreatListRun;

// An end asked for from outside the window and its tray (platform/end_requests.hpp): answered
// as the tray's "Exit".
struct EndRequest {};

// Another start of the program on the same data folder asked for the window
// (platform/data_folder_claim.hpp): answered as the tray's "Show window".
struct ShowWindowRequest {};

// The window's ends of the failures that programs started to open a folder or a web address
// report once they have run; each is a whole status text.
struct OpenFailures {
  OpenFailures();
  Sender<std::string> sender;
  Receiver<std::string> receiver;
};

enum class MainTab { Connections, Processes, Blocked, Isps, Log, WatchAlerts };

struct FirewallApp {
  AppPlatform platform;

  // Queue ends and shared handles.
  Receiver<ConnectionMsg> monitor_rx;  // the monitor's messages, snapshots prepared
  Receiver<SchedulerNotice> scheduler_rx;
  Receiver<EndRequest> end_requests;
  Receiver<ShowWindowRequest> show_requests;
  SignerClient signer;
  std::optional<TrayHandle> tray;  // none when the notification-area icon did not start
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<const IpTables> tables;
  std::shared_ptr<EventLog> event_log;
  MapCountries world_map;
  WfpHandle wfp;
  AlertEngineHandle alert_engine;
  WatchEngineHandle watch_engine;

  // Connections and rules.
  // The connection table with what the window derives from it, replaced whole by a snapshot
  // that changes it. A replaced view goes back to the thread that prepared it, to be freed
  // there; without that thread (tests) it is freed here.
  ConnectionViewPtr conn_view = build_connection_view({}, {});
  Sender<ConnectionViewPtr> retired_views;
  std::uint64_t conn_generation = 0;
  ConnectionRowsCache conn_rows;
  ProcessGroupsCache process_groups;
  std::vector<Connection> selftest_rows;
  FolderRuleState folder_rules;  // folder_members, capped_folders, exe_signers
  std::uint64_t app_lists_fingerprint = 0;
  // The alert list, newest first, brought up to date every frame for the panels and the map,
  // and the engine's list it was sorted from.
  std::vector<Alert> alert_view;
  std::vector<Alert> alert_view_source;

  // Status, counters and lists shown in the window.
  std::string status_line;
  std::string today_text;  // the UTC day "%Y-%m-%d" that `blocked_today` counts
  std::uint32_t blocked_today = 0;
  std::uint64_t leftover_count = 0;
  std::vector<FeedSource> feed_sources;
  // The toolbar's download of the threat lists while it runs (app/threat_list_update.hpp).
  std::shared_ptr<ThreatListRun> threat_list_run;
  std::vector<MonitorInfo> monitors;
  // Apply failures of the worker already shown in the status line.
  std::uint64_t shown_apply_failures = 0;
  // The programs rules wait for as the worker told them last, and the status line said of them.
  std::vector<std::string> missing_programs;
  std::string missing_programs_line;
  OpenFailures open_failures;

  // Window, visibility and timing.
  bool window_shown = true;
  std::uint32_t visible_resends = VISIBLE_RESENDS;
  bool exit_requested = false;
  bool hidden_test = false;
  std::optional<WindowPlacement> placement;
  // A placement seen while the window moves, saved once it has stayed put for a moment.
  std::optional<WindowPlacement> moving_placement;
  std::optional<MonoTime> moving_since;
  std::optional<MonoTime> last_folder_scan;
  std::optional<MonoTime> last_rule_change;

  // Open windows, pending actions and undo.
  bool show_about = false;
  bool show_settings = false;
  bool confirm_allowlist = false;
  bool confirm_persistent = false;
  bool confirm_clear_all = false;
  bool show_leftover_rules = false;
  bool apply_pending = false;  // the engine may not reflect the rule set ("Apply now" is enabled)
  std::optional<BlockAppDialog> block_app_dialog;
  std::optional<PendingImport> pending_import;
  std::optional<ChangeToast> change_toast;
  std::optional<Blocklist> undo_snapshot;
  std::optional<std::string> undo_label;

  // View state of the panels.
  MainTab current_tab = MainTab::Connections;
  std::optional<std::string> selected_country;
  bool country_selected_once = false;
  std::optional<std::string> hovered_exe;
  std::optional<std::string> pinned_exe;
  bool focus_search = false;
  ConnectionsView connections_view;
  ProcessesView processes_view;
  BlockedView blocked_view;
  IspsView isps_view;
  LogView log_view;
  WatchAlertsView watch_alerts_view;
  // The world map's view, and the process it highlights: the focus of the last frame, since
  // when it has been the focus (its pulse runs from then), and its countries.
  MapView map_view;
  std::optional<std::string> focus_exe;
  std::optional<MonoTime> focus_since;
  FocusCountryCache focus_country_cache;
  // Sizes of the fixed panels as laid out in the last frame.
  struct PanelLayout {
    float side_width = 420;
    float top_height = 0;
    float bottom_height = 0;
    float toast_height = 0;  // 0 while no change toast shows
    bool laid_out = false;   // the panels were laid out in the last frame (not while hidden)
  } layout;

  std::chrono::seconds autosave_interval() const { return hidden_test ? HIDDEN_TEST_AUTOSAVE_SECS : AUTOSAVE_SECS; }
};

// Stops the workers in their order: the monitor (its queue end goes), the WFP worker (its last
// command sender goes), the tray, the scheduler (its notices are dropped from then on) and
// the signer worker. Writes no file.
void release_app(FirewallApp& app);

}  // namespace hm
