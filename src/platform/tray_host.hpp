#pragma once
// The notification-area icon as the system offers it: a private endpoint of the tray thread
// (its "window"), the icon with a tip and a menu, and the loop that delivers the user's clicks.
// Everything but `TrayWindow::post_quit` is used on the tray thread only.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

// The tray thread's endpoint as other threads see it.
class TrayWindow {
 public:
  virtual ~TrayWindow() = default;
  // Asks the tray thread to remove its icon and end. Safe from any thread, also before the
  // loop runs or after the thread has ended.
  virtual void post_quit() = 0;
};

struct TrayMenuItem {
  enum class Kind { Command, Separator };
  Kind kind = Kind::Command;
  int id = 0;  // commands only
  std::string label;
  bool enabled = true;
  bool operator==(const TrayMenuItem&) const = default;
};

// What the icon reports, on the tray thread.
class TrayEvents {
 public:
  virtual ~TrayEvents() = default;
  // The menu as it is to be shown now; asked for each time the menu is about to open.
  virtual std::vector<TrayMenuItem> build_menu() = 0;
  // The icon itself was clicked with the primary button.
  virtual void activated() = 0;
  // A menu item was chosen.
  virtual void menu_item_chosen(int id) = 0;
  // The desktop session is ending (log off, shut down): the program is to end as "Exit" ends
  // it, every store saved. Returns once it has, or after a time limit: the system may end the
  // process as soon as this returns.
  virtual void session_ending() = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // The tray thread's endpoint; none when the system refuses to make one.
  virtual std::shared_ptr<TrayWindow> create_window() = 0;
  // Shows the icon with `tip`; false when it could not be added. `events` is called during
  // `run_until_quit` only, and must live until `remove_icon` has returned.
  virtual bool add_icon(std::string_view tip, TrayEvents& events) = 0;
  // Delivers events until the window's quit request (or until the icon's connection to the
  // desktop is lost).
  virtual void run_until_quit() = 0;
  // Takes the icon away.
  virtual void remove_icon() = 0;
};

}  // namespace hm
