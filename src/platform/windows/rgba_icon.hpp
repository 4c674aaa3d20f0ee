#pragma once
// Icons made at run time from the program's built-in RGBA image.
#include <cstdint>
#include <span>
#include <vector>

#include <windows.h>

namespace hm {

// `rgba` (width x height pixels, straight alpha, rows top to bottom) scaled to size x size by
// averaging the pixels each target pixel covers. Averaging is weighted by alpha, so transparent
// pixels do not darken the edges. Empty when the image does not match its size.
std::vector<std::uint8_t> scale_rgba(int width, int height, std::span<const std::uint8_t> rgba, int size);

// A size x size icon from an image already of that size: a 32-bit colour bitmap with straight
// alpha (as icons keep it) and an AND mask that marks the fully transparent pixels, for
// drawing that ignores alpha. Null when the system refuses; the caller destroys it.
HICON make_icon_from_rgba(int size, std::span<const std::uint8_t> rgba);

}  // namespace hm
