#include "app/window_placement.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "core/text.hpp"

namespace hm {

namespace {

// Drops the fraction and saturates at the 32-bit range; NaN gives 0.
std::int32_t to_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// A saved coordinate for the framework: as saved when finite, else as the fit test saw it, so
// the window is never handed a NaN or infinite position.
float usable_coordinate(float value) {
  return std::isfinite(value) ? value : static_cast<float>(to_i32(value));
}

bool holds(const ScreenRect& rect, std::int64_t x, std::int64_t y) {
  return rect.left <= x && x < rect.right && rect.top <= y && y < rect.bottom;
}

// The monitor the saved window is still on: the one whose work area holds its centre, else the
// one holding the largest part of it when that is at least a quarter of it; none when it is off
// every screen. 64-bit sums, so extreme saved values cannot overflow.
const MonitorInfo* monitor_under(const WindowPlacement& saved, std::span<const MonitorInfo> monitors) {
  const std::int64_t left = to_i32(saved.x);
  const std::int64_t top = to_i32(saved.y);
  const std::int64_t right = to_i32(saved.x + saved.w);
  const std::int64_t bottom = to_i32(saved.y + saved.h);
  const std::int64_t centre_x = left + (right - left) / 2;
  const std::int64_t centre_y = top + (bottom - top) / 2;
  for (const MonitorInfo& monitor : monitors)
    if (holds(monitor.work, centre_x, centre_y)) return &monitor;

  std::uint64_t largest = 0;
  const MonitorInfo* largest_on = nullptr;
  for (const MonitorInfo& monitor : monitors) {
    const std::int64_t width = std::min<std::int64_t>(right, monitor.work.right) -
                               std::max<std::int64_t>(left, monitor.work.left);
    const std::int64_t height = std::min<std::int64_t>(bottom, monitor.work.bottom) -
                                std::max<std::int64_t>(top, monitor.work.top);
    if (width <= 0 || height <= 0) continue;
    const std::uint64_t area = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (area > largest) {
      largest = area;
      largest_on = &monitor;
    }
  }
  const std::uint64_t window_area = static_cast<std::uint64_t>(std::max<std::int64_t>(right - left, 1)) *
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(bottom - top, 1));
  // 4 × largest ≥ window_area, where 4 × largest could pass 64 bits.
  return largest >= window_area / 4 + (window_area % 4 != 0) ? largest_on : nullptr;
}

// The inner size the work area of `monitor` leaves a window with `frame` around it; none (no
// limit) along a side where the display reports no work area at all.
struct Room {
  std::optional<float> w, h;
};
Room room_on(const MonitorInfo& monitor, const FrameExtents& frame) {
  auto along = [](std::int32_t start, std::int32_t end, float frame_sides) -> std::optional<float> {
    const std::int64_t work = std::int64_t{end} - start;
    if (work <= 0) return std::nullopt;
    return std::max(static_cast<float>(work) - frame_sides, 1.0f);
  };
  return {along(monitor.work.left, monitor.work.right, frame.left + frame.right),
          along(monitor.work.top, monitor.work.bottom, frame.top + frame.bottom)};
}

// Whether a window of `size` and `frame` fits on the work area of `monitor`.
bool room_for(const MonitorInfo& monitor, WindowSize size, const FrameExtents& frame) {
  const Room room = room_on(monitor, frame);
  return (!room.w || size.w <= *room.w) && (!room.h || size.h <= *room.h);
}

// The start of a window of `size` with `before` and `after` of frame on its sides, the whole
// centred between `start` and `end`.
float centred(std::int32_t start, std::int32_t end, float size, float before, float after) {
  const std::int64_t half = std::max<std::int64_t>(std::int64_t{end} - start, 0) / 2;
  return static_cast<float>(start + half) - (before + size + after) / 2 + before;
}

// A size in points as pixels of `monitor`, no larger than its work area leaves with `frame`.
WindowSize scaled_to(const MonitorInfo& monitor, WindowSize points, const FrameExtents& frame) {
  const float scale = std::isfinite(monitor.scale) && monitor.scale > 0 ? monitor.scale : 1.0f;
  const Room room = room_on(monitor, frame);
  auto fit = [&](float size, std::optional<float> limit) { return limit ? std::min(size * scale, *limit) : size * scale; };
  return {fit(points.w, room.w), fit(points.h, room.h)};
}

// The shortest plain decimal that reads back as the same value; null when there is none.
void append_number(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

const MonitorInfo& preferred_monitor(std::span<const MonitorInfo> monitors, const Config& config) {
  auto first = [&](auto matches) { return std::ranges::find_if(monitors, matches); };
  auto found = monitors.end();
  if (config.preferred_monitor_name)
    found = first([&](const MonitorInfo& m) { return ascii_iequals(m.device_name, *config.preferred_monitor_name); });
  if (found == monitors.end() && config.preferred_monitor_index)
    found = first([&](const MonitorInfo& m) { return m.index == *config.preferred_monitor_index; });
  if (found == monitors.end()) found = first([](const MonitorInfo& m) { return m.primary; });
  if (found == monitors.end()) found = monitors.begin();
  return *found;
}

std::vector<MonitorInfo> enumerate_monitors(DisplayList& displays) {
  std::vector<MonitorInfo> monitors;
  for (RawDisplay& display : displays.displays())
    monitors.push_back({std::move(display.device_name), display.work, display.bounds,
                        static_cast<std::uint32_t>(monitors.size()), display.primary, display.scale});
  std::ranges::stable_sort(monitors, [](const MonitorInfo& a, const MonitorInfo& b) { return a.primary && !b.primary; });
  for (std::size_t i = 0; i < monitors.size(); ++i) monitors[i].index = static_cast<std::uint32_t>(i);
  return monitors;
}

StartPlacement restore_window_placement(std::span<const MonitorInfo> monitors, const Config& config,
                                        const FrameExtents& frame) {
  if (config.remember_window_position && config.window) {
    const WindowPlacement& saved = *config.window;
    const bool usable_size = std::isfinite(saved.w) && std::isfinite(saved.h) && saved.w > 0 && saved.h > 0;
    const WindowSize size{std::max(saved.w, MIN_RESTORED_SIZE.w), std::max(saved.h, MIN_RESTORED_SIZE.h)};
    const StartPlacement as_saved{size, WindowPos{usable_coordinate(saved.x), usable_coordinate(saved.y)},
                                  saved.maximized};
    if (usable_size && monitors.empty()) return as_saved;
    // A window larger than the screen it is on would open with its title and its edges off it:
    // it is placed as one off every screen is. A maximised one is saved at the size the frame
    // took, and is maximised again.
    const MonitorInfo* on = usable_size ? monitor_under(saved, monitors) : nullptr;
    if (on && room_for(*on, size, saved.maximized ? FrameExtents{} : frame)) return as_saved;
  }
  StartPlacement placement{DEFAULT_WINDOW_SIZE, std::nullopt, false};
  if (monitors.empty()) return placement;
  const MonitorInfo& monitor = preferred_monitor(monitors, config);
  const ScreenRect& work = monitor.work;
  placement.inner_size = scaled_to(monitor, DEFAULT_WINDOW_SIZE, frame);
  placement.position = WindowPos{centred(work.left, work.right, placement.inner_size.w, frame.left, frame.right),
                                 centred(work.top, work.bottom, placement.inner_size.h, frame.top, frame.bottom)};
  return placement;
}

WindowSize min_window_size(std::span<const MonitorInfo> monitors, const Config& config, const FrameExtents& frame) {
  if (monitors.empty()) return MIN_WINDOW_SIZE;
  return scaled_to(preferred_monitor(monitors, config), MIN_WINDOW_SIZE, frame);
}

std::string placement_record_text(const WindowPlacement& placement) {
  std::string out = "{\"x\":";
  append_number(out, placement.x);
  out += ",\"y\":";
  append_number(out, placement.y);
  out += ",\"w\":";
  append_number(out, placement.w);
  out += ",\"h\":";
  append_number(out, placement.h);
  out += ",\"maximized\":";
  out += placement.maximized ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace hm
