/*
 * Builds the icon's menu from values the GUI thread publishes in a mutex-guarded TrayState, and
 * relays clicks as TrayCommand values over a channel, waking the GUI thread after each group.
 * start_tray runs run_tray on a detached thread and waits for its single TrayReady message, which
 * is the tray window or the failure. The TrayHandle it returns holds the command receiver, the
 * shared state and that window; dropping it posts a quit to the window, which ends the tray's
 * loop.
 */
#include "app/tray.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "core/threads.hpp"

namespace hm {

namespace {

constexpr std::string_view SHOW_WINDOW = "Show window";
constexpr std::string_view HIDE_WINDOW = "Hide window";
constexpr std::string_view PAUSE_BLOCKING = "Pause blocking";
constexpr std::string_view RESUME_BLOCKING = "Resume blocking";
constexpr std::string_view BASELINE_PREFIX = "Baseline: ";
constexpr std::string_view OPEN_DATA_FOLDER = "Open data folder";
constexpr std::string_view REMOVE_ALL_AND_EXIT = "Remove all rules and exit";
constexpr std::string_view EXIT = "Exit";

// Items are enabled unless told otherwise; build_tray_menu builds only the baseline line disabled.
TrayMenuItem command(int id, std::string_view label, bool enabled = true) {
  return {TrayMenuItem::Kind::Command, id, std::string(label), enabled};
}

TrayMenuItem separator() { return {TrayMenuItem::Kind::Separator, 0, {}, true}; }

// What a chosen item sends. Every item but the window toggle first brings the window up, so
// the user sees what the command does.
std::vector<TrayCommand> commands_for_item(int id) {
  switch (id) {
    case MENU_SHOW_HIDE:
      return {TrayCommand::Toggle};
    case MENU_PAUSE_RESUME:
      return {TrayCommand::Shown, TrayCommand::TogglePause};
    case MENU_OPEN_DATA_FOLDER:
      return {TrayCommand::Shown, TrayCommand::OpenDataFolder};
    case MENU_REMOVE_ALL_AND_EXIT:
      return {TrayCommand::Shown, TrayCommand::RemoveAllRulesAndExit};
    case MENU_EXIT:
      return {TrayCommand::Shown, TrayCommand::Exit};
    // MENU_BASELINE and any unknown id send nothing, and send then returns without waking the GUI.
    default:
      return {};
  }
}

// Turns the icon's events into commands for the GUI thread.
class CommandRelay final : public TrayEvents {
 public:
  CommandRelay(Sender<TrayCommand> commands, std::shared_ptr<TrayState> state, std::function<void()> wake_gui)
      : commands_(std::move(commands)), state_(std::move(state)), wake_gui_(std::move(wake_gui)) {}

  // The state is read each time the menu is built, so its labels follow the last values the GUI
  // wrote.
  std::vector<TrayMenuItem> build_menu() override { return build_tray_menu(state_->read()); }

  void activated() override { send({TrayCommand::Toggle}); }

  void menu_item_chosen(int id) override { send(commands_for_item(id)); }

  // The GUI ends as on "Exit" and lets go of the command queue only after its exit work.
  void session_ending() override {
    send({TrayCommand::Exit});
    commands_.wait_disconnected_for(SESSION_END_WAIT);
  }

 private:
  // A command the GUI side is no longer there to take is dropped.
  void send(const std::vector<TrayCommand>& commands) {
    if (commands.empty()) return;
    // Commands are queued in vector order, so Shown comes before the command it goes with, and the
    // GUI is woken once, after the whole group.
    for (TrayCommand c : commands) commands_.send(c);
    if (wake_gui_) wake_gui_();
  }

  Sender<TrayCommand> commands_;
  std::shared_ptr<TrayState> state_;
  std::function<void()> wake_gui_;
};

}  // namespace

void TrayState::write(const TrayStateValues& values) {
  try {
    // The values are copied only under the lock, so the tray thread never reads a mix of two
    // writes.
    std::lock_guard lock(mutex_);
    values_ = values;
  } catch (const std::system_error&) {
  }
}

TrayStateValues TrayState::read() const {
  try {
    std::lock_guard lock(mutex_);
    return values_;
  } catch (const std::system_error&) {
    return {};
  }
}

// A visible, unpaused window gives "Hide window" and "Pause blocking". The baseline label indexes
// kBaselineModeNames by the mode's underlying value, so that table must follow the enum's order.
std::vector<TrayMenuItem> build_tray_menu(const TrayStateValues& state) {
  return {
      command(MENU_SHOW_HIDE, state.window_visible ? HIDE_WINDOW : SHOW_WINDOW),
      command(MENU_PAUSE_RESUME, state.paused ? RESUME_BLOCKING : PAUSE_BLOCKING),
      command(MENU_BASELINE,
              std::string(BASELINE_PREFIX) +
                  std::string(kBaselineModeNames[static_cast<std::size_t>(state.baseline_mode)]),
              false),
      separator(),
      command(MENU_OPEN_DATA_FOLDER, OPEN_DATA_FOLDER),
      command(MENU_REMOVE_ALL_AND_EXIT, REMOVE_ALL_AND_EXIT),
      separator(),
      command(MENU_EXIT, EXIT),
  };
}

void run_tray(std::unique_ptr<TrayHost> host, Sender<TrayCommand> commands, std::shared_ptr<TrayState> state,
              Sender<TrayReady> ready, std::function<void()> wake_gui) {
  std::shared_ptr<TrayWindow> window = host->create_window();
  if (!window) {
    ready.send(std::unexpected(TrayFailure::WindowNotCreated));
    return;
  }
  // The relay is handed to add_icon and, as a local, stays alive until after remove_icon at the
  // end of this function.
  CommandRelay relay(std::move(commands), std::move(state), std::move(wake_gui));
  if (!host->add_icon(TRAY_TIP, relay)) {
    ready.send(std::unexpected(TrayFailure::IconNotAdded));
    return;
  }
  // Start-up gave up waiting: nobody could ever end this tray, so it does not stay.
  if (ready.send(window)) host->run_until_quit();
  host->remove_icon();
}

TrayHandle::TrayHandle(Receiver<TrayCommand> commands, std::shared_ptr<TrayState> state,
                       std::shared_ptr<TrayWindow> window)
    : commands(std::move(commands)), state(std::move(state)), window(std::move(window)) {}

TrayHandle& TrayHandle::operator=(TrayHandle&& other) noexcept {
  if (this == &other) return *this;
  end_tray();
  commands = std::move(other.commands);
  state = std::move(other.state);
  window = std::move(other.window);
  started = other.started;
  return *this;
}

TrayHandle::~TrayHandle() { end_tray(); }

void TrayHandle::end_tray() {
  // A handle that was moved from has an empty window pointer, so it posts no quit to a tray now
  // owned by another handle.
  if (started && window) window->post_quit();
}

std::optional<TrayHandle> start_tray(std::unique_ptr<TrayHost> host, std::function<void()> wake_gui,
                                     std::chrono::milliseconds wait) {
  auto [command_tx, command_rx] = make_channel<TrayCommand>();
  auto [ready_tx, ready_rx] = make_channel<TrayReady>();
  auto state = std::make_shared<TrayState>();
  start_detached_thread(
      "tray thread",
      [host = std::move(host), command_tx = std::move(command_tx), state, ready_tx = std::move(ready_tx),
       wake_gui = std::move(wake_gui)]() mutable {
        run_tray(std::move(host), std::move(command_tx), std::move(state), std::move(ready_tx), std::move(wake_gui));
      });
  std::optional<TrayReady> ready = ready_rx.recv_for(wait);
  if (!ready) {
    // An empty result with the sender already gone means the tray thread ended without a word, and
    // nothing is left to clean up.
    if (!ready_rx.disconnected()) {
      // Still busy: should it report after all, its icon must not stay behind with no owner.
      start_detached_thread("tray clean-up thread", [late = std::move(ready_rx)]() mutable {
        // Keeping the receiver alive lets the tray's late ready.send succeed; only a success
        // carries a window, and its quit then ends the loop and removes the icon. A late failure
        // needs nothing.
        if (auto answer = late.recv(); answer && *answer) (**answer)->post_quit();
      });
    }
    return std::nullopt;
  }
  if (!*ready) return std::nullopt;
  return std::optional<TrayHandle>(std::in_place, std::move(command_rx), std::move(state), std::move(**ready));
}

}  // namespace hm
