#include "app/connection_events.hpp"

#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "app/blocked_today.hpp"
#include "baseline/baseline_learning.hpp"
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

// The rows of the last snapshot handled, waiting to become the table.
using PendingSnapshot = std::optional<std::vector<Connection>>;

// A snapshot's executables are tracked when it is handled; its rows become the table once the
// messages waiting have been handled, and only those of the last snapshot among them: each
// snapshot replaces every row of the one before, and no message in between reads the table.
void rebuild_conn_table(FirewallApp& app, std::vector<Connection>&& conns, const Blocklist& rules,
                        FrameFlags& flags, PendingSnapshot& pending) {
  // Many connections share an executable, and tracking one looks at the file system and the
  // signer cache: each is tracked once per snapshot, in the order first met.
  std::unordered_set<std::string_view> tracked;
  for (const Connection& conn : conns)
    if (tracked.insert(conn.exe_path).second && track_seen_exe(app, rules, conn.exe_path)) flags.rules_changed = true;
  pending = std::move(conns);
  ++app.conn_generation;
}

void fill_conn_table(FirewallApp& app, PendingSnapshot& pending) {
  if (!pending) return;
  app.conn_table.clear();
  app.conn_table.reserve(pending->size() + app.selftest_rows.size());
  for (Connection& conn : *pending) {
    const ConnKey key = conn_key(conn);
    app.conn_table.insert_or_assign(key, std::move(conn));
  }
  for (const Connection& row : app.selftest_rows) app.conn_table.insert_or_assign(conn_key(row), row);
  pending.reset();
}

void handle_message(FirewallApp& app, MonitorMsg message, const Blocklist& rules, FrameFlags& flags,
                    PendingSnapshot& pending) {
  std::visit(
      [&](auto&& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, NewConn>) {
          new_connection(app, msg.conn, rules, flags);
        } else if constexpr (std::is_same_v<T, ConnEnded>) {
          log_connection_event(*app.event_log, msg.conn, LogEventKind::End, msg.lifetime_ms);
        } else {
          rebuild_conn_table(app, std::move(msg.conns), rules, flags, pending);
        }
      },
      std::move(message));
}

}  // namespace

void handle_connection_event(FirewallApp& app, MonitorMsg message, const Blocklist& rules, FrameFlags& flags) {
  PendingSnapshot pending;
  handle_message(app, std::move(message), rules, flags, pending);
  fill_conn_table(app, pending);
}

bool handle_connection_events(FirewallApp& app, FrameFlags& flags) {
  std::optional<MonitorMsg> message = app.monitor_rx.try_recv();
  if (!message) return false;
  // The folder rules do not change while the queue is drained, so one copy serves every message.
  const Blocklist rules = blocklist_snapshot(*app.settings);
  const MonoTime start = app.platform.mono_clock();
  PendingSnapshot pending;
  bool more = true;
  for (;;) {
    handle_message(app, std::move(*message), rules, flags, pending);
    if (app.platform.mono_clock() - start >= CONNECTION_EVENTS_FRAME_BUDGET) break;
    message = app.monitor_rx.try_recv();
    if (!message) {
      more = false;
      break;
    }
  }
  fill_conn_table(app, pending);
  return more;
}

}  // namespace hm
