#pragma once
// The per-frame function of the main window: drains every queue that ends in the GUI thread,
// runs the timed work, draws the window and carries out what its controls asked for.
#include <chrono>

#include "app/firewall_app.hpp"
#include "ui/shell/window_shell.hpp"

namespace hm {

inline constexpr std::chrono::milliseconds FRAME_REPAINT_MS{500};
// The toolkit sizes a window in the frame that first lays it out and shows it in the next one,
// which follows at once.
inline constexpr std::chrono::milliseconds NEW_LAYOUT_REPAINT_MS{0};
// How long a moved or resized window must keep its place before the place is saved.
inline constexpr std::chrono::milliseconds PLACEMENT_SETTLE_MS{500};

// One frame; the toolkit's frame is open (between its NewFrame and Render).
void update_frame(FirewallApp& app, FrameContext& ctx);

// Saves a placement still waiting to settle, for the moment the window closes or is hidden.
void save_settling_placement(FirewallApp& app, FrameContext& ctx);

// The GUI loop's save hook: a line in hide-diag.log, and the window's placement record.
void save_ui_state(const FirewallApp& app, UiStateStore& store);

}  // namespace hm
