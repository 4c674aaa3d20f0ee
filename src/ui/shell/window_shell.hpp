#pragma once
// What the frame asks of the window around it, the record store the GUI state is kept in, and
// the parts of the picture the window keeps between frames. The GUI loop implements the first
// two; whole-frame tests use recording stand-ins.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ui/cached_layer.hpp"

namespace hm {

struct WindowRect {
  float x = 0, y = 0, w = 0, h = 0;
};

struct WindowGeometry {
  std::optional<WindowRect> inner;  // the client area; none while the window has no size
  std::optional<WindowRect> outer;  // with the frame, when the system tells it
  std::optional<bool> maximized;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  // Ends the GUI loop after this frame.
  virtual void close() = 0;
  // Keeps the window open although the user asked to close it in this frame.
  virtual void cancel_close() = 0;
  // The user asked to close the window since the last frame.
  virtual bool close_requested() const = 0;
  // The next frame comes at the latest after `delay` (the shortest request of a frame wins).
  virtual void repaint_after(std::chrono::milliseconds delay) = 0;
  virtual WindowGeometry geometry() const = 0;
};

// Named text records kept in the GUI state file beside the toolkit's own state.
class UiStateStore {
 public:
  virtual ~UiStateStore() = default;
  virtual void set_record(std::string_view key, std::string text) = 0;
  // Writes the file now rather than at the next save.
  virtual void write_now() = 0;
};

struct FrameContext {
  WindowShell& shell;
  UiStateStore* store = nullptr;  // none where the toolkit keeps no state
  // The map's countries, kept between frames as the window shows them.
  CachedLayer country_layer{};
};

}  // namespace hm
