#include "app/timed_work.hpp"

#include "app/app_lists.hpp"
#include "baseline/baseline_learning.hpp"
#include "config/folder_match_log.hpp"
#include "log/event_log.hpp"
#include "watch/watch_checks.hpp"

namespace hm {

void send_alert_blocks(FirewallApp& app) {
  send_wfp_command(app, WfpCommand{WfpCommand::SetAlertBlocks{alert_block_list(*app.alert_engine, *app.watch_engine)}});
}

namespace {

void refresh_folders_when_due(FirewallApp& app, FrameFlags& flags) {
  const MonoTime now = app.platform.mono_clock();
  if (app.last_folder_scan &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *app.last_folder_scan) < FOLDER_REFRESH_SECS)
    return;
  const FolderMatchLog log{app.platform.data_dir / "wfp-diag.log", app.platform.utc_clock};
  if (refresh_folder_rules(app.folder_rules, blocklist_snapshot(*app.settings), *app.platform.fs, log))
    flags.rules_changed = true;
  app.last_folder_scan = now;
}

}  // namespace

void run_timed_work(FirewallApp& app, FrameFlags& flags) {
  {
    auto engine = app.alert_engine->lock();
    if (end_learning_if_due(*engine, app.platform.utc_clock())) flags.alert_blocks_changed = true;
    // What the save throttle held back reaches the files once its time has passed.
    flush_baseline_if_due(*engine);
  }
  // A flood's summary is written once its second is over, also when no further block comes.
  end_flood_second(*app.event_log, app.platform.utc_clock());
  if (close_due_snapshots(*app.watch_engine)) flags.rules_changed = true;
  if (flags.alert_blocks_changed) send_alert_blocks(app);
  refresh_folders_when_due(app, flags);
  if (flags.rules_changed) {
    sync_app_lists(app);
    request_apply(app);
  }
  const std::vector<Notice> notices = take_notices(*app.alert_engine->lock());
  for (const Notice& notice : notices) app.platform.show_toast(notice.title, notice.body);
}

}  // namespace hm
