#include "app/firewall_app.hpp"

namespace hm {

OpenFailures::OpenFailures() {
  auto [tx, rx] = make_channel<std::string>();
  sender = std::move(tx);
  receiver = std::move(rx);
}

void release_app(FirewallApp& app) {
  app.settings.reset();
  app.tables.reset();
  app.event_log.reset();
  app.monitor_rx = Receiver<ConnectionMsg>();  // the next send to the window fails and the monitor's thread ends
  app.world_map.reset();
  app.conn_rows = {};  // points into the table
  app.process_groups = {};
  app.conn_view.reset();
  app.retired_views = Sender<ConnectionViewPtr>();
  app.block_app_dialog.reset();
  app.wfp = WfpHandle();  // the worker leaves its loop and closes its engine session
  app.alert_engine.reset();
  app.watch_engine.reset();
  app.alert_view = {};
  app.alert_view_source = {};
  app.tray.reset();  // the tray removes its icon and ends
  app.scheduler_rx = Receiver<SchedulerNotice>();  // later notices are dropped at sending
  app.selftest_rows = {};
  app.signer = SignerClient();  // the request queue closes and the signer worker ends
  app.change_toast.reset();
  app.undo_snapshot.reset();
  app.undo_label.reset();
  app.pending_import.reset();
  app.monitors = {};
}

}  // namespace hm
