#include "app/connection_events.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "app/blocked_today.hpp"
#include "baseline/baseline_learning.hpp"
#include "log/event_log.hpp"
#include "watch/watch_checks.hpp"

namespace hm {

bool track_seen_exe(FirewallApp& app, const Blocklist& rules, std::string_view exe) {
  const FolderMatchLog log{app.platform.data_dir / "wfp-diag.log", app.platform.utc_clock};
  const SignerLookup lookup = [&](std::string_view path) { return lookup_signer(app.signer, path); };
  return hm::track_seen_exe(app.folder_rules, rules, exe, *app.platform.fs, log, lookup);
}

namespace {

// Learning, or alerts and alert blocks for what is new; each blocked alert counts and is
// logged as a block (filter id 0), after the engine's lock is released.
void baseline_new_connection(FirewallApp& app, const Connection& conn, FrameFlags& flags) {
  ObservedConnection observed = observe_connection(*app.alert_engine->lock(), conn);
  if (observed.alert_blocks_changed) flags.alert_blocks_changed = true;
  for (const Alert& alert : observed.alerts) {
    if (alert.status != AlertStatus::Blocked) continue;
    count_block_today(app);
    log_connection_event(*app.event_log, conn, LogEventKind::Block, 0);
  }
}

void new_connection(FirewallApp& app, const Connection& conn, const Blocklist& rules, FrameFlags& flags) {
  if (track_seen_exe(app, rules, conn.exe_path)) flags.rules_changed = true;
  baseline_new_connection(app, conn, flags);
  if (!conn.exe_path.empty()) {
    const WatchFlags watch = watch_new_connection(*app.watch_engine, conn);
    flags.rules_changed |= watch.rules_changed;
    flags.alert_blocks_changed |= watch.alert_blocks_changed;
  }
  ++app.conn_generation;
  log_connection_event(*app.event_log, conn, LogEventKind::New, 0);
}

// A snapshot's executables are tracked when it is taken in, and its view becomes the table.
// The folder rules are read once for all of them, and their signer lookups use the stamps read
// while the snapshot was prepared.
void take_snapshot(FirewallApp& app, PreparedSnapshot&& snapshot, const Blocklist& rules, FrameFlags& flags) {
  const std::vector<std::string> folders = folder_rule_paths(rules, *app.platform.fs);
  const FolderMatchLog log{app.platform.data_dir / "wfp-diag.log", app.platform.utc_clock};
  for (const SeenExe& exe : snapshot.exes) {
    const SignerLookup lookup = [&](std::string_view path) { return lookup_signer(app.signer, path, exe.stamp); };
    if (hm::track_seen_exe(app.folder_rules, folders, exe.path, *app.platform.fs, log, lookup))
      flags.rules_changed = true;
  }
  install_connection_view(app, std::move(snapshot.view));
}

void handle_message(FirewallApp& app, ConnectionMsg message, const Blocklist& rules, FrameFlags& flags) {
  std::visit(
      [&](auto&& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, NewConn>) {
          new_connection(app, msg.conn, rules, flags);
        } else if constexpr (std::is_same_v<T, ConnEnded>) {
          log_connection_event(*app.event_log, msg.conn, LogEventKind::End, msg.lifetime_ms);
        } else {
          take_snapshot(app, std::move(msg), rules, flags);
        }
      },
      std::move(message));
}

}  // namespace

void install_connection_view(FirewallApp& app, ConnectionViewPtr view) {
  // A snapshot that changed nothing brings the view already shown: nothing drawn from it is
  // worked out again.
  if (!view || view == app.conn_view) return;
  ConnectionViewPtr replaced = std::exchange(app.conn_view, std::move(view));
  (void)app.retired_views.send(std::move(replaced));
  ++app.conn_generation;
}

bool handle_connection_events(FirewallApp& app, FrameFlags& flags) {
  std::optional<ConnectionMsg> message = app.monitor_rx.try_recv();
  if (!message) return false;
  // The folder rules do not change while the queue is drained, so one copy serves every message.
  const Blocklist rules = blocklist_snapshot(*app.settings);
  const EventLogBatch log_lines(*app.event_log);
  const MonoTime start = app.platform.mono_clock();
  bool more = true;
  for (;;) {
    handle_message(app, std::move(*message), rules, flags);
    if (app.platform.mono_clock() - start >= CONNECTION_EVENTS_FRAME_BUDGET) break;
    message = app.monitor_rx.try_recv();
    if (!message) {
      more = false;
      break;
    }
  }
  return more;
}

}  // namespace hm
