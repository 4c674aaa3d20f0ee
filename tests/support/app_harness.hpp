#pragma once
// An application object on a temporary data folder, with every queue's other end held by the
// test: whole frames run headless, and what the frame sends or writes can be looked at.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/connection_events.hpp"
#include "app/firewall_app.hpp"
#include "config/config.hpp"
#include "platform/files.hpp"
#include "platform/system_services.hpp"
#include "signer/signer_client.hpp"
#include "ui/shell/frame.hpp"
#include "ui/shell/window_shell.hpp"
#include "headless_ui.hpp"
#include "manual_clocks.hpp"
#include "temp_dir.hpp"

namespace hm::test {

// Records what the frame asked of the window.
class RecordingShell final : public WindowShell {
 public:
  int shows = 0, hides = 0, focuses = 0, closes = 0, cancels = 0;
  mutable int geometry_reads = 0;
  bool user_asked_close = false;
  // The shortest delay asked for in the last frame, as the loop takes it.
  std::chrono::milliseconds last_repaint{0};
  WindowGeometry window;

  void show() override { ++shows; }
  void hide() override { ++hides; }
  void focus() override { ++focuses; }
  void close() override { ++closes; }
  void cancel_close() override { ++cancels; }
  bool close_requested() const override { return user_asked_close; }
  void repaint_after(std::chrono::milliseconds delay) override {
    last_repaint = repaint_asked ? std::min(last_repaint, delay) : delay;
    repaint_asked = true;
  }
  bool repaint_asked = false;
  WindowGeometry geometry() const override {
    ++geometry_reads;
    return window;
  }
};

class RecordingStore final : public UiStateStore {
 public:
  std::map<std::string, std::string, std::less<>> records;
  int writes = 0;
  void set_record(std::string_view key, std::string text) override { records[std::string(key)] = std::move(text); }
  void write_now() override { ++writes; }
};

// Usable outside tests too (the frame benchmark).
class AppHarness {
 public:
  AppHarness() {
    app.platform.data_dir = dir.path();
    app.platform.fs = make_system_file_system();
    app.platform.utc_clock = utc.clock();
    app.platform.mono_clock = mono.clock();
    // Whole-frame tests read the Windows texts; the system's own are tested on their own.
    app.platform.texts = windows_system_texts();
    app.platform.show_toast = [this](const std::string& title, const std::string& body) {
      toasts.emplace_back(title, body);
    };
    app.settings = std::make_shared<SettingsStore>(default_config(), Blocklist{}, dir.path() / "config.json",
                                                   dir.path() / "blocklist.json");
    app.tables = std::make_shared<const IpTables>();
    app.event_log = std::make_shared<EventLog>(dir.path(), utc.now(), true);
    app.world_map = std::make_shared<const std::vector<MapCountry>>();
    app.alert_engine = load_alert_engine(dir.path(), app.settings, mono.clock(), utc.clock());
    app.watch_engine = make_watch_engine(app.settings, app.alert_engine, app.platform.fs, utc.clock());

    auto [monitor_sender, monitor_receiver] = make_channel<MonitorMsg>();
    monitor_tx = std::move(monitor_sender);
    monitor_in = std::move(monitor_receiver);
    auto [prepared_sender, prepared_receiver] = make_channel<ConnectionMsg>();
    prepared_tx = std::move(prepared_sender);
    app.monitor_rx = std::move(prepared_receiver);
    auto [scheduler_sender, scheduler_receiver] = make_channel<SchedulerNotice>();
    scheduler_tx = std::move(scheduler_sender);
    app.scheduler_rx = std::move(scheduler_receiver);
    auto [end_sender, end_receiver] = make_channel<EndRequest>();
    end_tx = std::move(end_sender);
    app.end_requests = std::move(end_receiver);
    auto [show_sender, show_receiver] = make_channel<ShowWindowRequest>();
    show_tx = std::move(show_sender);
    app.show_requests = std::move(show_receiver);
    auto [command_sender, command_receiver] = make_channel<WfpCommand>();
    app.wfp.commands = std::move(command_sender);
    wfp_rx = std::move(command_receiver);
    auto [block_sender, block_receiver] = make_channel<BlockEvent>();
    block_tx = std::move(block_sender);
    app.wfp.events = std::move(block_receiver);
    app.wfp.status = std::make_shared<WfpStatus>();
    auto [client, worker_ends] = make_signer_queues(std::make_shared<SignerCache>(dir.path(), SignersFile{}.entries));
    app.signer = std::move(client);
    signer_ends = std::move(worker_ends);
  }

  // One whole frame; returns the text it drew.
  std::string run_frame() { return ui.frame([this] { frame_body(); }); }
  std::string click(std::string_view label, std::string_view window = {}) {
    return ui.click(label, [this] { frame_body(); }, 0, window);
  }
  void frame_body() {
    prepare_monitor_messages();
    shell.repaint_asked = false;
    update_frame(app, ctx);
  }

  // What the program's preparer thread does between the monitor and the window, done here
  // before the frame so that a frame takes every message sent before it. It starts from the
  // table shown, so a table a test put in place directly is compared as the program's would be.
  void prepare_monitor_messages() {
    SnapshotPreparer preparer(app.conn_view, app.selftest_rows);
    preparer.pump(monitor_in, prepared_tx);
  }

  // Shows `rows` as the connection table, as a snapshot of them would.
  void set_connection_rows(std::vector<Connection> rows) {
    install_connection_view(app, build_connection_view(std::move(rows), {}));
  }

  // Adds one row to the connection table (an equal key replaces the row before).
  void put_connection(const Connection& conn) {
    std::vector<Connection> rows;
    rows.reserve(app.conn_view->table.size() + 1);
    for (const auto& [key, row] : app.conn_view->table) rows.push_back(row);
    rows.push_back(conn);
    set_connection_rows(std::move(rows));
  }

  // Every command sent to the worker since the last call.
  std::vector<WfpCommand> sent_commands() {
    std::vector<WfpCommand> out;
    while (auto command = wfp_rx.try_recv()) out.push_back(std::move(*command));
    return out;
  }

  // The commands of one kind among those sent since the last call.
  template <class T>
  std::vector<T> sent_commands_of() {
    std::vector<T> out;
    for (WfpCommand& c : sent_commands())
      if (auto* x = std::get_if<T>(&c.command)) out.push_back(std::move(*x));
    return out;
  }

  // The kinds of the commands sent since the last call, in order ("Apply", "SetAppLists", ...).
  std::vector<std::string> sent_command_kinds() {
    static constexpr const char* names[] = {"Apply", "SetAlertBlocks", "SetAppLists", "Clear", "Pause", "Resume"};
    std::vector<std::string> kinds;
    for (const WfpCommand& c : sent_commands()) kinds.emplace_back(names[c.command.index()]);
    return kinds;
  }

  std::string file_text(const std::string& name) const { return read_file(dir.path() / name).value_or(""); }

  // A file this system runs as a program (for folder rules).
  static void make_program(const std::filesystem::path& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  TempDir dir;
  ManualUtcClock utc{UtcTime{1'780'000'000, 0}};
  ManualMonoClock mono;
  std::vector<std::pair<std::string, std::string>> toasts;
  FirewallApp app;
  Sender<MonitorMsg> monitor_tx;
  Receiver<MonitorMsg> monitor_in;
  Sender<ConnectionMsg> prepared_tx;
  Sender<SchedulerNotice> scheduler_tx;
  Sender<EndRequest> end_tx;
  Sender<ShowWindowRequest> show_tx;
  Receiver<WfpCommand> wfp_rx;
  Sender<BlockEvent> block_tx;
  SignerWorkerEnds signer_ends;
  HeadlessUi ui;
  RecordingShell shell;
  RecordingStore store;
  FrameContext ctx{shell, &store};
};

}  // namespace hm::test
