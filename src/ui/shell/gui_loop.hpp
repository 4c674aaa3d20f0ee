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

namespace hm {

struct GuiOptions {
  std::string title = "Harrowmark";
  float width = 1440, height = 900;
  std::optional<std::pair<float, float>> position;  // inner top-left; none lets the system place it
  bool maximized = false;
  bool visible = true;
  float min_width = 960, min_height = 600;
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
