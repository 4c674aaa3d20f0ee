/*
 * Scales an RGBA image to a square by box averaging, and turns a square RGBA image into an icon
 * handle. scale_rgba maps each target pixel to the block of source pixels it covers and averages
 * colour weighted by alpha. make_icon_from_rgba copies the pixels into a top-down 32-bit DIB
 * section in BGRA order and builds a 1-bit AND mask from the zero-alpha pixels, then hands both
 * bitmaps to CreateIconIndirect. GdiObject deletes each bitmap when the function returns, whether
 * it succeeded or failed.
 */
#include "platform/windows/rgba_icon.hpp"

#include <algorithm>
#include <cstddef>

namespace hm {

namespace {

struct Span {
  int begin;
  int end;
};

// The source pixels target pixel `i` of `size` covers, never none.
Span covered(int i, int size, int source) {
  // Shrinking source 3 to size 2 gives pixel 0 the block 0..1 and pixel 1 the block 1..3. When
  // enlarging, begin + 1 keeps one pixel: with source 2 and size 4, pixel 1 gets begin 0 and end
  // max(1, 1) = 1.
  int begin = i * source / size;
  int end = std::max(begin + 1, (i + 1) * source / size);
  return {begin, end};
}

class GdiObject {
 public:
  explicit GdiObject(HGDIOBJ object) : object_(object) {}
  ~GdiObject() {
    if (object_ != nullptr) DeleteObject(object_);
  }
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  HBITMAP bitmap() const { return static_cast<HBITMAP>(object_); }

 private:
  HGDIOBJ object_;
};

}  // namespace

std::vector<std::uint8_t> scale_rgba(int width, int height, std::span<const std::uint8_t> rgba, int size) {
  if (width <= 0 || height <= 0 || size <= 0 || rgba.size() != std::size_t(width) * std::size_t(height) * 4) return {};
  std::vector<std::uint8_t> out(std::size_t(size) * std::size_t(size) * 4);
  for (int y = 0; y < size; ++y) {
    Span rows = covered(y, size, height);
    for (int x = 0; x < size; ++x) {
      Span columns = covered(x, size, width);
      // The sums are 64-bit because each pixel adds up to 255 * 255 to a colour sum.
      std::uint64_t red = 0, green = 0, blue = 0, alpha = 0;
      for (int sy = rows.begin; sy < rows.end; ++sy) {
        for (int sx = columns.begin; sx < columns.end; ++sx) {
          const std::uint8_t* p = &rgba[(std::size_t(sy) * std::size_t(width) + std::size_t(sx)) * 4];
          red += std::uint64_t(p[0]) * p[3];
          green += std::uint64_t(p[1]) * p[3];
          blue += std::uint64_t(p[2]) * p[3];
          alpha += p[3];
        }
      }
      std::uint64_t count = std::uint64_t(rows.end - rows.begin) * std::uint64_t(columns.end - columns.begin);
      std::uint8_t* q = &out[(std::size_t(y) * std::size_t(size) + std::size_t(x)) * 4];
      // A block with no alpha at all keeps colour zero from the zero-filled vector. Otherwise,
      // rounded division by the alpha total undoes the weighting: red 200 at alpha 255 plus red 0
      // at alpha 0 gives 200.
      if (alpha != 0) {
        q[0] = static_cast<std::uint8_t>((red + alpha / 2) / alpha);
        q[1] = static_cast<std::uint8_t>((green + alpha / 2) / alpha);
        q[2] = static_cast<std::uint8_t>((blue + alpha / 2) / alpha);
      }
      // Alpha is a plain rounded mean over the block: 255 and 0 give (255 + 1) / 2 = 128.
      q[3] = static_cast<std::uint8_t>((alpha + count / 2) / count);
    }
  }
  return out;
}

HICON make_icon_from_rgba(int size, std::span<const std::uint8_t> rgba) {
  if (size <= 0 || rgba.size() != std::size_t(size) * std::size_t(size) * 4) return nullptr;

  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // With these masks, each 32-bit pixel lies in memory as blue, green, red and alpha bytes, the
  // order the copy below writes.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  GdiObject color(CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0));
  ReleaseDC(nullptr, screen);
  if (color.bitmap() == nullptr || bits == nullptr) return nullptr;

  // Monochrome rows are padded to 16 bits; a set bit is a transparent pixel.
  const std::size_t mask_stride = ((std::size_t(size) + 15) / 16) * 2;
  std::vector<std::uint8_t> mask(mask_stride * std::size_t(size), 0);
  auto* bgra = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < std::size_t(size) * std::size_t(size); ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    std::uint8_t* q = &bgra[i * 4];
    // Fully transparent pixels get black colour, which leaves the screen unchanged where the mask
    // bit is set.
    bool transparent = p[3] == 0;
    q[0] = transparent ? 0 : p[2];
    q[1] = transparent ? 0 : p[1];
    q[2] = transparent ? 0 : p[0];
    q[3] = p[3];
    if (transparent) {
      std::size_t x = i % std::size_t(size);
      std::size_t y = i / std::size_t(size);
      // Bit 0x80 of each mask byte is the leftmost of its eight pixels, so x = 10 sets 0x20 in
      // byte 1 of its row.
      mask[y * mask_stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  // CreateBitmap reads rows padded to 16 bits, which matches mask_stride.
  GdiObject and_mask(CreateBitmap(size, size, 1, 1, mask.data()));
  if (and_mask.bitmap() == nullptr) return nullptr;

  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = and_mask.bitmap();
  info.hbmColor = color.bitmap();
  // The icon keeps copies of both bitmaps.
  return CreateIconIndirect(&info);
}

}  // namespace hm
