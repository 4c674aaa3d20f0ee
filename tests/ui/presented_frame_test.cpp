// Whether a frame would give the pixels already on the screen.
#include <gtest/gtest.h>

#include "../support/headless_ui.hpp"
#include "ui/shell/presented_frame.hpp"

namespace hm {
namespace {

class PresentedFrameTest : public ::testing::Test {
 protected:
  // A new window settles over its first frames.
  void SetUp() override {
    for (int i = 0; i < 3; ++i) present("");
  }

  // One frame with a window holding `text`; true when it has to be drawn.
  bool present(const char* text, ImVec2 window_size = ImVec2(300, 200)) {
    ui.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(10, 10));
      ImGui::SetNextWindowSize(window_size);
      ImGui::Begin("panel");
      ImGui::TextUnformatted(text);
      ImGui::End();
    });
    return presented.replace_if_changed(*ImGui::GetDrawData());
  }

  test::HeadlessUi ui;
  PresentedFrame presented;
};

TEST_F(PresentedFrameTest, OnlyAFrameThatDiffersFromTheShownOneIsDrawn) {
  EXPECT_TRUE(present("12 connections"));
  EXPECT_FALSE(present("12 connections"));
  EXPECT_TRUE(present("13 connections"));   // other glyphs
  EXPECT_FALSE(present("13 connections"));
  EXPECT_TRUE(present("13 connections", ImVec2(320, 200)));  // same text, moved edges
}

TEST_F(PresentedFrameTest, AForgottenScreenIsDrawnAgainWhateverTheFrameHolds) {
  EXPECT_TRUE(present("idle"));
  EXPECT_FALSE(present("idle"));
  presented.forget();
  EXPECT_TRUE(present("idle"));
  EXPECT_FALSE(present("idle"));
}

}  // namespace
}  // namespace hm
