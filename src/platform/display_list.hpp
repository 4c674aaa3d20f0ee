#pragma once
// The displays attached to the desktop, as the system lists them.
#include <cstdint>
#include <string>
#include <vector>

namespace hm {

// Virtual-screen pixels; right and bottom are exclusive.
struct ScreenRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;

  bool operator==(const ScreenRect&) const = default;
};

struct RawDisplay {
  // Valid UTF-8, at most 32 UTF-16 units long.
  std::string device_name;
  // The display without the taskbar and docked bars.
  ScreenRect work;
  // The whole display.
  ScreenRect bounds;
  bool primary = false;
  // Pixels per point the desktop asks for on this display (2 on a "200 %" display).
  float scale = 1;

  bool operator==(const RawDisplay&) const = default;
};

class DisplayList {
 public:
  virtual ~DisplayList() = default;
  // Every display whose information can be read, in the system's enumeration order.
  virtual std::vector<RawDisplay> displays() = 0;
};

}  // namespace hm
