#pragma once
// The GUI loop: one window (GLFW with an OpenGL 3.2 core context) with Dear ImGui, calling the
// frame once per turn until the window closes for good. Runs on the thread that calls it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/firewall_app.hpp"
#include "app/window_placement.hpp"

namespace hm {

// Where the window opens and how small it may be made, in pixels.
struct WindowStart {
  StartPlacement placement;  // the position is the inner top-left; none lets the system place it
  WindowSize min_size;
};

struct GuiOptions {
  std::string title = "Harrowmark";
  // The start for the frame the window system puts around the window. The frame is known only
  // once the window exists: it is asked for without one to make the window, and again with the
  // frame the window got.
  std::function<WindowStart(const FrameExtents&)> start = [](const FrameExtents&) {
    return WindowStart{{DEFAULT_WINDOW_SIZE, std::nullopt, false}, MIN_WINDOW_SIZE};
  };
  bool visible = true;
  std::filesystem::path ui_state_path;
  // 8-bit RGBA, row by row; empty for none.
  int icon_width = 0, icon_height = 0;
  std::span<const std::uint8_t> icon_rgba;
};

// Wakes the GUI loop from another thread, so a queued message is handled without waiting for
// the next timed frame. Safe to call from any thread once the loop runs; a no-op before.
void wake_gui_loop();

// Runs until the window closes; the error says why the window could not be made.
std::expected<void, std::string> run_gui(const GuiOptions& options, FirewallApp& app);

}  // namespace hm
