#include "app/window_icon.hpp"

#include "core/embedded.hpp"
#include "core/fatal.hpp"

HM_EMBEDDED_BLOB(hm_window_icon)

namespace hm {

namespace {
constexpr int ICON_SIZE = 256;
}  // namespace

IconImage window_icon() {
  std::span<const std::uint8_t> rgba = hm_window_icon_bytes();
  // Callers hand width × height × 4 bytes to the window system; a short asset must never be read past.
  if (rgba.size() != std::size_t{ICON_SIZE} * ICON_SIZE * 4) fatal("the built-in window icon is damaged");
  return {ICON_SIZE, ICON_SIZE, rgba};
}

}  // namespace hm
