#pragma once
// The connection table as the window shows it, built in one piece from a monitor snapshot
// together with everything the panels, the status bar and the map derive from it: the rows
// newest first, the country count, the process groups and the map's traffic summary. A view
// is never changed once built, so it can be built on a thread of its own while the window
// goes on drawing the one before; the window then only swaps it in.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/connection_rows.hpp"
#include "app/process_groups.hpp"
#include "core/channel.hpp"
#include "map/map_view.hpp"
#include "monitor/connection.hpp"
#include "signer/signature_check.hpp"

namespace hm {

struct ConnectionView {
  std::uint64_t serial = 0;  // tells views apart for the caches that point into one
  ConnectionTable table;
  std::vector<const Connection*> newest_first;  // as `sort_connection_rows` gives them
  std::size_t countries = 0;                    // distinct country codes of the rows
  ProcessGroups processes;                      // every process; the tab narrows them by country
  TrafficSummary traffic;                       // the map's sums per country and executable
};

using ConnectionViewPtr = std::shared_ptr<const ConnectionView>;

// The table of `rows` (a later row of an equal key replaces the earlier one) followed by the
// self-test rows, and what is derived from it.
ConnectionViewPtr build_connection_view(std::vector<Connection> rows, std::span<const Connection> selftest_rows);

// True when the view's table is exactly the snapshot with the self-test rows. The monitor's
// snapshot is its own table, so it names each key once.
bool view_holds_snapshot(const ConnectionView& view, const std::vector<Connection>& snapshot,
                         std::size_t selftest_count);

// An executable of a snapshot with its file's stamp, read while the snapshot was prepared.
struct SeenExe {
  std::string path;
  FileStamp stamp;  // (0, 0) when it could not be read
};

// A monitor snapshot made ready for the window: the view to show (the one before when the
// snapshot changed nothing) and the snapshot's executables, each once, in the order first met.
struct PreparedSnapshot {
  ConnectionViewPtr view;
  std::vector<SeenExe> exes;
};

// What the window takes from the connection monitor: its messages, with each snapshot prepared.
using ConnectionMsg = std::variant<NewConn, ConnEnded, PreparedSnapshot>;

// Turns the monitor's messages into the window's, in order. Keeps the last view it made.
class SnapshotPreparer {
 public:
  SnapshotPreparer(ConnectionViewPtr shown, std::vector<Connection> selftest_rows);
  // A snapshot that a later one waiting behind it replaces (`superseded`) gets no view of its
  // own: the window keeps the table it shows until the later one comes, a moment after.
  ConnectionMsg prepare(MonitorMsg message, bool superseded = false);
  // Prepares the messages in order, each snapshot but the last of them superseded; false once
  // `out` is gone. So a preparer that falls behind a fast poll catches up.
  bool forward(std::vector<MonitorMsg> batch, Sender<ConnectionMsg>& out);
  // Forwards every message waiting on `in` without waiting; false once `out` is gone.
  bool pump(Receiver<MonitorMsg>& in, Sender<ConnectionMsg>& out);

 private:
  ConnectionViewPtr last_;
  std::uint64_t viewed_version_ = 0;  // the list `last_` was last found to hold
  std::uint64_t named_version_ = 0;   // the list `exe_paths_` names the executables of
  std::vector<std::string> exe_paths_;
  std::vector<Connection> selftest_rows_;
};

// The thread between the monitor and the window: prepares every message in arrival order and
// frees the views the window has retired (a large table takes milliseconds to free). Ends when
// the monitor is gone or the window's queue is.
void run_snapshot_preparer(SnapshotPreparer preparer, Receiver<MonitorMsg> in, Sender<ConnectionMsg> out,
                           Receiver<ConnectionViewPtr> retired);

}  // namespace hm
