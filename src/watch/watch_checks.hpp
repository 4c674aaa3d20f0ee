#pragma once
// The watch steps of the frame: each new connection is learned into, or compared with, the
// snapshots of the Watch entries that cover its executable; each drop is compared with the
// first such snapshot; snapshots whose learning time is over are closed.
#include "monitor/connection.hpp"
#include "watch/watch_engine.hpp"

namespace hm {

// What a watch step asks of the rest of the frame's timed work.
struct WatchFlags {
  bool rules_changed = false;         // `sync_app_lists`, then `request_apply`
  bool alert_blocks_changed = false;  // `SetAlertBlocks` with `alert_block_list`
  bool operator==(const WatchFlags&) const = default;
};

// A new connection: a covered entry without a snapshot starts one (600 s of learning);
// a learning snapshot learns the connection; at or after its end the snapshot is closed and
// the connection compared; deviations become alerts, and blocks where the entry says so.
// Snapshot changes stay in memory until `close_due_snapshots` writes blocklist.json, so a
// burst of connections costs one write per frame. Both flags are set when a snapshot closed
// or a deviation was blocked.
WatchFlags watch_new_connection(Guarded<WatchEngine>& engine, const Connection& conn);

// A connection dropped by a filter (built from a `BlockEvent`): compared with the snapshot
// of the first covering Watch entry once its learning time is over; a deviation is raised as
// blocked and its pair added to the deviation blocks. Sets only `rules_changed`.
WatchFlags watch_blocked_connection(Guarded<WatchEngine>& engine, const Connection& conn);

// Closes every Watch snapshot whose learning time is over, and writes blocklist.json when
// one closed or a connection of this frame changed a snapshot. True when one closed (the
// frame's rules changed).
bool close_due_snapshots(Guarded<WatchEngine>& engine);

}  // namespace hm
