#include "app/window_placement.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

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

// Whether the saved window is still on a screen: its centre on a work area, or at least a
// quarter of it on one. 64-bit sums, so extreme saved values cannot overflow.
bool saved_window_fits(const WindowPlacement& saved, std::span<const MonitorInfo> monitors) {
  if (monitors.empty()) return true;
  const std::int64_t left = to_i32(saved.x);
  const std::int64_t top = to_i32(saved.y);
  const std::int64_t right = to_i32(saved.x + saved.w);
  const std::int64_t bottom = to_i32(saved.y + saved.h);
  const std::int64_t centre_x = left + (right - left) / 2;
  const std::int64_t centre_y = top + (bottom - top) / 2;
  for (const MonitorInfo& monitor : monitors)
    if (holds(monitor.work, centre_x, centre_y)) return true;

  std::uint64_t largest = 0;
  for (const MonitorInfo& monitor : monitors) {
    const std::int64_t width = std::min<std::int64_t>(right, monitor.work.right) -
                               std::max<std::int64_t>(left, monitor.work.left);
    const std::int64_t height = std::min<std::int64_t>(bottom, monitor.work.bottom) -
                                std::max<std::int64_t>(top, monitor.work.top);
    if (width > 0 && height > 0)
      largest = std::max(largest, static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height));
  }
  const std::uint64_t window_area = static_cast<std::uint64_t>(std::max<std::int64_t>(right - left, 1)) *
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(bottom - top, 1));
  // 4 × largest ≥ window_area, where 4 × largest could pass 64 bits.
  return largest >= window_area / 4 + (window_area % 4 != 0);
}

// The start of a window of `size` centred between `start` and `end`.
float centred(std::int32_t start, std::int32_t end, float size) {
  const std::int64_t half = std::max<std::int64_t>(std::int64_t{end} - start, 0) / 2;
  return static_cast<float>(start + half) - size / 2;
}

// A size in points as pixels of `monitor`, no larger than its work area unless the size in
// points already is.
WindowSize scaled_to(const MonitorInfo& monitor, WindowSize points) {
  const float scale = std::isfinite(monitor.scale) && monitor.scale > 0 ? monitor.scale : 1.0f;
  auto fit = [&](float size, std::int32_t start, std::int32_t end) {
    const float room = static_cast<float>(std::max<std::int64_t>(std::int64_t{end} - start, 0));
    return std::max(size, std::min(size * scale, room));
  };
  return {fit(points.w, monitor.work.left, monitor.work.right), fit(points.h, monitor.work.top, monitor.work.bottom)};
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

StartPlacement restore_window_placement(std::span<const MonitorInfo> monitors, const Config& config) {
  if (config.remember_window_position && config.window) {
    const WindowPlacement& saved = *config.window;
    const bool usable_size = std::isfinite(saved.w) && std::isfinite(saved.h) && saved.w > 0 && saved.h > 0;
    if (usable_size && saved_window_fits(saved, monitors))
      return {{std::max(saved.w, MIN_RESTORED_SIZE.w), std::max(saved.h, MIN_RESTORED_SIZE.h)},
              WindowPos{usable_coordinate(saved.x), usable_coordinate(saved.y)},
              saved.maximized};
  }
  StartPlacement placement{DEFAULT_WINDOW_SIZE, std::nullopt, false};
  if (monitors.empty()) return placement;
  const MonitorInfo& monitor = preferred_monitor(monitors, config);
  const ScreenRect& work = monitor.work;
  placement.inner_size = scaled_to(monitor, DEFAULT_WINDOW_SIZE);
  placement.position = WindowPos{centred(work.left, work.right, placement.inner_size.w),
                                 centred(work.top, work.bottom, placement.inner_size.h)};
  return placement;
}

WindowSize min_window_size(std::span<const MonitorInfo> monitors, const Config& config) {
  if (monitors.empty()) return MIN_WINDOW_SIZE;
  return scaled_to(preferred_monitor(monitors, config), MIN_WINDOW_SIZE);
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
