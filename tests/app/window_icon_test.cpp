/*
 * Checks that the window icon is a 256-pixel square RGBA image with a solid, anti-aliased shape on
 * a transparent ground.
 */
#include "app/window_icon.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(WindowIcon, IsA256SquareWithAShapeOnATransparentGround) {
  IconImage icon = window_icon();
  ASSERT_EQ(icon.width, 256);
  ASSERT_EQ(icon.height, 256);
  ASSERT_EQ(icon.rgba.size(), 256u * 256u * 4u);
  std::size_t opaque = 0, transparent = 0, partial = 0;
  // Starts at offset 3 and steps 4, so it reads only the alpha byte of each pixel.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
    if (icon.rgba[i] == 255) ++opaque;
    else if (icon.rgba[i] == 0) ++transparent;
    else ++partial;
  }
  EXPECT_GT(opaque, 0u);
  EXPECT_GT(transparent, 0u);
  EXPECT_GT(partial, 0u) << "edges are anti-aliased";
  // The corners lie outside the mark; the centre inside it.
  EXPECT_EQ(icon.rgba[3], 0);
  // (128 * 256 + 128) * 4 + 3 is the alpha byte of the pixel at row 128, column 128.
  EXPECT_EQ(icon.rgba[(128 * 256 + 128) * 4 + 3], 255);
}

}  // namespace
}  // namespace hm
