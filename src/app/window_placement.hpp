#pragma once
// Where the main window opens: the list of monitors, the start position and size taken from the
// saved placement or centred on the preferred monitor, and the placement record of the GUI
// state file.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/display_list.hpp"

namespace hm {

struct MonitorInfo {
  std::string device_name;
  ScreenRect work;
  ScreenRect bounds;
  // Position in the sorted list; the primary display is 0.
  std::uint32_t index = 0;
  bool primary = false;
  float scale = 1;  // pixels per point

  bool operator==(const MonitorInfo&) const = default;
};

// Window sizes in points.
struct WindowSize {
  float w = 0, h = 0;

  bool operator==(const WindowSize&) const = default;
};

struct WindowPos {
  float x = 0, y = 0;

  bool operator==(const WindowPos&) const = default;
};

inline constexpr WindowSize DEFAULT_WINDOW_SIZE{1440, 900};
inline constexpr WindowSize MIN_RESTORED_SIZE{640, 480};
// The smallest inner size the framework lets the window take.
inline constexpr WindowSize MIN_WINDOW_SIZE{960, 600};

// What the window is created with.
// Positions and sizes of a placement are the window system's pixels; the constants above are
// points, turned into pixels with the scale of the display the window opens on.
struct StartPlacement {
  WindowSize inner_size;
  // None: the system places the window. Always finite.
  std::optional<WindowPos> position;
  bool maximized = false;

  bool operator==(const StartPlacement&) const = default;
};

// The frame the window system puts around the window's inner area, in pixels: the title bar
// and the borders. None where there is no window manager, and before the window exists.
struct FrameExtents {
  float left = 0, top = 0, right = 0, bottom = 0;

  bool operator==(const FrameExtents&) const = default;
};

// The displays sorted primary first, the rest in enumeration order, each `index` its position.
std::vector<MonitorInfo> enumerate_monitors(DisplayList& displays);

// The monitor the window opens on: the first whose device name equals the stored name (ASCII
// case ignored), else the first with the stored index, else the primary display, else the first.
// `monitors` must not be empty.
const MonitorInfo& preferred_monitor(std::span<const MonitorInfo> monitors, const Config& config);

// The saved placement of `config` when it is still at least partly on a monitor's work area and
// that work area holds it, with `frame` around it, else the default size centred on the
// preferred monitor. The default size is scaled to that monitor's pixels and limited to its work
// area, so that the window and its title bar fit on it (a display that reports an empty work
// area limits nothing).
StartPlacement restore_window_placement(std::span<const MonitorInfo> monitors, const Config& config,
                                        const FrameExtents& frame = {});

// The smallest inner size of the window in pixels: MIN_WINDOW_SIZE scaled to the preferred
// monitor's pixels and limited to its work area with `frame` around it, as the default size is.
WindowSize min_window_size(std::span<const MonitorInfo> monitors, const Config& config,
                           const FrameExtents& frame = {});

// The key of the placement record in the GUI state file, and its text:
// {"x":…,"y":…,"w":…,"h":…,"maximized":…}.
inline constexpr std::string_view PLACEMENT_RECORD_KEY = "harrowmark_window";
std::string placement_record_text(const WindowPlacement& placement);

}  // namespace hm
