#pragma once
// The notification-area icon: the commands it sends to the GUI thread, the state the GUI
// publishes for its menu, the menu, and the tray thread. The tray thread never touches the
// main window: it sends commands and wakes the GUI thread, which acts on them in its frame.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/channel.hpp"
#include "platform/tray_host.hpp"

namespace hm {

enum class TrayCommand : std::uint8_t {
  Toggle = 0,  // the GUI flips its own visibility
  Shown = 1,   // the GUI shows and focuses the window
  Hidden = 2,
  TogglePause = 3,
  OpenDataFolder = 4,
  RemoveAllRulesAndExit = 5,
  Exit = 6,
};

inline constexpr int MENU_SHOW_HIDE = 101;
inline constexpr int MENU_PAUSE_RESUME = 102;
inline constexpr int MENU_BASELINE = 103;
inline constexpr int MENU_OPEN_DATA_FOLDER = 104;
inline constexpr int MENU_REMOVE_ALL_AND_EXIT = 105;
inline constexpr int MENU_EXIT = 199;

inline constexpr std::string_view TRAY_TIP = "Harrowmark";

// How long start-up waits for the tray to report.
inline constexpr std::chrono::seconds TRAY_READY_WAIT{5};
// How long the end of the desktop session waits for the program to have saved and let go of the
// tray: past it the system is let end the process as it stands.
inline constexpr std::chrono::seconds SESSION_END_WAIT{20};

struct TrayStateValues {
  bool window_visible = false;
  bool paused = false;
  BaselineMode baseline_mode = BaselineMode::Off;
  bool operator==(const TrayStateValues&) const = default;
};

// Written by the GUI thread every frame, read by the tray thread when it builds its menu.
class TrayState {
 public:
  // Skipped when the lock cannot be taken.
  void write(const TrayStateValues& values);
  // Not visible, not paused and `Off` when the lock cannot be taken.
  TrayStateValues read() const;

 private:
  mutable std::mutex mutex_;
  TrayStateValues values_;
};

enum class TrayFailure : int {
  WindowNotCreated = 1,
  IconNotAdded = 2,
};

// The tray thread's one message to start-up: its endpoint, or what failed.
using TrayReady = std::expected<std::shared_ptr<TrayWindow>, TrayFailure>;

// The menu for `state`, in display order.
std::vector<TrayMenuItem> build_tray_menu(const TrayStateValues& state);

// The tray thread's body. Reports once on `ready`; then relays the icon's clicks as commands,
// calling `wake_gui` after each, until the window's quit request. At the end of the desktop
// session it sends `Exit` and waits (at most SESSION_END_WAIT) until the GUI side has dropped
// its `TrayHandle`, which it does after its exit work. The icon is removed before
// it returns. When start-up is no longer waiting for `ready`, it removes the icon and ends.
void run_tray(std::unique_ptr<TrayHost> host, Sender<TrayCommand> commands, std::shared_ptr<TrayState> state,
              Sender<TrayReady> ready, std::function<void()> wake_gui);

// What the application object keeps of a running tray. Dropping it asks the tray thread to
// remove its icon and end, then lets go of the command queue and the state.
struct TrayHandle {
  Receiver<TrayCommand> commands;
  std::shared_ptr<TrayState> state;
  std::shared_ptr<TrayWindow> window;
  bool started = true;

  TrayHandle(Receiver<TrayCommand> commands, std::shared_ptr<TrayState> state, std::shared_ptr<TrayWindow> window);
  TrayHandle(TrayHandle&&) noexcept = default;
  // The tray this handle held is ended first.
  TrayHandle& operator=(TrayHandle&& other) noexcept;
  ~TrayHandle();

 private:
  void end_tray();
};

// Starts the tray thread over `host` and waits at most `wait` for it to report. Nothing when
// it failed, ended without a word or did not answer in time (a tray that answers later is told
// to quit). A thread that cannot be started is fatal.
std::optional<TrayHandle> start_tray(std::unique_ptr<TrayHost> host, std::function<void()> wake_gui,
                                     std::chrono::milliseconds wait = TRAY_READY_WAIT);

}  // namespace hm
