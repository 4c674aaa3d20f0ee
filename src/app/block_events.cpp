#include "app/block_events.hpp"

#include "app/blocked_today.hpp"
#include "app/connection_events.hpp"
#include "log/drop_record.hpp"
#include "wfp/wfp_diag.hpp"
#include "watch/watch_checks.hpp"

namespace hm {

void handle_block_events(FirewallApp& app, FrameFlags& flags) {
  std::vector<BlockEvent> events;
  while (auto event = app.wfp.events.try_recv()) events.push_back(std::move(*event));
  if (events.empty()) return;
  const Blocklist rules = blocklist_snapshot(*app.settings);
  for (const BlockEvent& event : events) {
    if (event.drops_lost != 0) {
      // Drops the engine could not report one by one: counted, and said once per report.
      count_blocks_today(app, event.drops_lost);
      append_wfp_diag(app.platform.data_dir / WFP_DIAG_FILE, diag_drops_lost(event.drops_lost));
      continue;
    }
    const Connection conn = drop_record(event, *app.tables);
    if (!event.app_path.empty() && track_seen_exe(app, rules, event.app_path)) flags.rules_changed = true;
    count_block_today(app);
    log_connection_event(*app.event_log, conn, LogEventKind::Block, event.filter_id);
    if (event.app_path.empty()) continue;
    // A deviation found on a drop is blocked at once: its pair must reach the worker with
    // this frame's alert blocks, not only with the next apply.
    if (watch_blocked_connection(*app.watch_engine, conn).rules_changed) {
      flags.rules_changed = true;
      flags.alert_blocks_changed = true;
    }
  }
}

}  // namespace hm
