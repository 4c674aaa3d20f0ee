#include "app/connection_events.hpp"

#include <type_traits>

namespace hm {

bool track_seen_exe(FirewallApp& app, const Blocklist& rules, std::string_view exe) {
  const FolderMatchLog log{app.platform.data_dir / "wfp-diag.log", app.platform.utc_clock};
  const SignerLookup lookup = [&](std::string_view path) { return lookup_signer(app.signer, path); };
  return hm::track_seen_exe(app.folder_rules, rules, exe, *app.platform.fs, log, lookup);
}

namespace {

void rebuild_conn_table(FirewallApp& app, std::vector<Connection>&& conns, const Blocklist& rules,
                        FrameFlags& flags) {
  app.conn_table.clear();
  app.conn_table.reserve(conns.size() + app.selftest_rows.size());
  for (Connection& conn : conns) {
    if (track_seen_exe(app, rules, conn.exe_path)) flags.rules_changed = true;
    const ConnKey key = conn_key(conn);
    app.conn_table.insert_or_assign(key, std::move(conn));
  }
  for (const Connection& row : app.selftest_rows) app.conn_table.insert_or_assign(conn_key(row), row);
  ++app.conn_generation;
}

}  // namespace

void handle_connection_event(FirewallApp& app, MonitorMsg message, const Blocklist& rules, FrameFlags& flags) {
  std::visit(
      [&](auto&& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, NewConn>) {
          if (track_seen_exe(app, rules, msg.conn.exe_path)) flags.rules_changed = true;
          ++app.conn_generation;
          log_connection_event(*app.event_log, msg.conn, LogEventKind::New, 0);
        } else if constexpr (std::is_same_v<T, ConnEnded>) {
          log_connection_event(*app.event_log, msg.conn, LogEventKind::End, msg.lifetime_ms);
        } else {
          rebuild_conn_table(app, std::move(msg.conns), rules, flags);
        }
      },
      std::move(message));
}

void handle_connection_events(FirewallApp& app, FrameFlags& flags) {
  std::optional<MonitorMsg> message = app.monitor_rx.try_recv();
  if (!message) return;
  // The folder rules do not change while the queue is drained, so one copy serves every message.
  const Blocklist rules = blocklist_snapshot(*app.settings);
  for (; message; message = app.monitor_rx.try_recv()) handle_connection_event(app, std::move(*message), rules, flags);
}

}  // namespace hm
