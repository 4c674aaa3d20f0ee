// A cached layer through the real renderer (the toolkit's OpenGL 3 back end on the window's
// context, under Xvfb): the frame that draws it, the one that keeps its pixels and the ones
// that copy them back all show what drawing the same shapes straight into the window gives,
// also on a display whose pixels are not whole points; and what comes after the layer is drawn
// as it would be without one.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/window_context.hpp"
#include "ui/cached_layer.hpp"

namespace hm {
namespace {

constexpr int WINDOW_W = 320, WINDOW_H = 240;
constexpr ImU32 BACKGROUND = IM_COL32(14, 19, 24, 255);

// Shapes of the kinds the map's countries are made of, in a clip rectangle whose edges are
// not on whole pixels: a background that does not cover the clip's edge pixels, fills, an
// outline in quads and an anti-aliased line.
void paint_shapes(ImDrawList& draw, ImU32 fill) {
  draw.AddRectFilled(ImVec2(12.6f, 15.7f), ImVec2(230.4f, 180.3f), BACKGROUND);
  draw.AddTriangleFilled(ImVec2(30, 40), ImVec2(200.5f, 60.25f), ImVec2(90.75f, 170), fill);
  draw.AddQuadFilled(ImVec2(150, 20), ImVec2(260, 30), ImVec2(250, 120), ImVec2(160, 110), fill);
  const ImVec2 line[] = {ImVec2(20, 150), ImVec2(80, 90.5f), ImVec2(140, 160.25f), ImVec2(225, 100)};
  draw.AddPolyline(line, 4, IM_COL32(255, 255, 255, 255), ImDrawFlags_None, 1.2f);
  draw.AddQuadFilled(ImVec2(40, 30), ImVec2(180, 29.3f), ImVec2(180, 30.7f), ImVec2(40, 31.4f), IM_COL32(38, 49, 60, 255));
}

const ImVec2 CLIP_MIN(12.6f, 15.7f), CLIP_MAX(230.4f, 180.3f);

class RenderedLayer : public ::testing::TestWithParam<float> {
 protected:
  void SetUp() override {
    if (getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    if (prefer_egl_context()) glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    window_ = glfwCreateWindow(WINDOW_W, WINDOW_H, "layer", nullptr, nullptr);
    glfwDefaultWindowHints();
    ASSERT_NE(window_, nullptr);
    glfwMakeContextCurrent(window_);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 150"));
  }
  void TearDown() override {
    if (!window_) return;
    layer_.release_image();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window_);
    glfwTerminate();
  }

  // One frame of a window over the whole display: `body` draws into its draw list, then a
  // translucent disc and a text are drawn over it. Returns the window's pixels.
  std::vector<std::uint8_t> render(const std::function<void(ImDrawList&)>& body) {
    const float scale = GetParam();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(WINDOW_W / scale, WINDOW_H / scale);
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    io.DeltaTime = 1.0f / 60;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("frame", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    draw.PushClipRect(CLIP_MIN, CLIP_MAX, true);
    body(draw);
    draw.AddCircleFilled(ImVec2(110, 95), 30, IM_COL32(61, 214, 192, 128));
    draw.AddText(ImVec2(60, 120), IM_COL32(230, 237, 243, 255), "over the layer");
    draw.PopClipRect();
    ImGui::End();
    ImGui::Render();
    glViewport(0, 0, WINDOW_W, WINDOW_H);
    glClearColor(0.1f, 0.1f, 0.1f, 180.0f / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(WINDOW_W) * WINDOW_H * 4);
    glReadPixels(0, 0, WINDOW_W, WINDOW_H, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glfwSwapBuffers(window_);
    return pixels;
  }

  std::vector<std::uint8_t> drawn_straight(ImU32 fill) {
    return render([&](ImDrawList& draw) { paint_shapes(draw, fill); });
  }

  std::vector<std::uint8_t> drawn_as_layer(ImU32 fill) {
    return render([&](ImDrawList& draw) {
      const auto key = std::as_bytes(std::span(&fill, 1));
      if (!layer_.holds(key)) paint_shapes(layer_.restart(draw), fill);
      layer_.add_to(draw);
    });
  }

  GLFWwindow* window_ = nullptr;
  CachedLayer layer_;
};

// How many pixels of two pictures differ in colour (the window's alpha is not shown).
int differing_pixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int n = 0;
  for (std::size_t i = 0; i + 3 < a.size(); i += 4)
    n += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
  return n;
}

TEST_P(RenderedLayer, DrawnKeptAndCopiedFramesShowWhatDrawingItStraightGives) {
  const ImU32 land = IM_COL32(30, 39, 48, 255), lit = IM_COL32(48, 144, 134, 255);
  const std::vector<std::uint8_t> straight = drawn_straight(land);
  // The first frame draws the layer, the second draws and keeps it, later ones copy it back.
  for (int frame = 1; frame <= 4; ++frame) EXPECT_EQ(differing_pixels(drawn_as_layer(land), straight), 0) << frame;

  // A changed layer is drawn anew, never an old picture copied.
  const std::vector<std::uint8_t> changed = drawn_straight(lit);
  ASSERT_GT(differing_pixels(changed, straight), 0);
  for (int frame = 1; frame <= 3; ++frame) EXPECT_EQ(differing_pixels(drawn_as_layer(lit), changed), 0) << frame;
}

INSTANTIATE_TEST_SUITE_P(DisplayScales, RenderedLayer, ::testing::Values(1.0f, 1.25f, 2.0f),
                         [](const auto& info) { return "scale_" + std::to_string(std::lround(info.param * 100)); });

}  // namespace
}  // namespace hm
