// Which frames are drawn onto the window: whole frames of the main window with the built-in
// map feed the gate as the GUI loop does, and the fingerprint tells every part of the draw
// data apart.
#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>

#include "../support/map_fixture.hpp"
#include "ui/shell/redraw_gate.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;

class RedrawGateFrames : public test::MapFixture {
 protected:
  // One whole frame 500 ms after the last, as the GUI loop runs it; true when it is drawn.
  bool drawn_frame() {
    mono.advance(500ms);
    utc.advance_millis(500);
    run_frame();
    return gate.should_draw(draw_data_fingerprint(*ImGui::GetDrawData()));
  }
  int drawn_of(int frames) {
    int drawn = 0;
    for (int i = 0; i < frames; ++i) drawn += drawn_frame() ? 1 : 0;
    return drawn;
  }

  RedrawGate gate;
};

TEST_F(RedrawGateFrames, AnUnchangedWindowIsDrawnOnlyInItsFirstFramesAndAfterInput) {
  add_connection("BR", "a.exe");
  add_connection("DE", "b.exe");
  ui.move_mouse(ImVec2(-1, -1));
  run_frame();  // the loop's first turn only lays the window out
  EXPECT_EQ(drawn_of(FRAMES_DRAWN_AFTER_EVENT), FRAMES_DRAWN_AFTER_EVENT);
  EXPECT_EQ(drawn_of(10), 0);

  // Input: the next frames are drawn although they show the same.
  gate.window_event();
  EXPECT_EQ(drawn_of(FRAMES_DRAWN_AFTER_EVENT + 4), FRAMES_DRAWN_AFTER_EVENT);
}

TEST_F(RedrawGateFrames, AChangedPictureIsDrawnOnce) {
  add_connection("BR", "a.exe");
  run_frame();
  drawn_of(FRAMES_DRAWN_AFTER_EVENT + 2);

  add_connection("US", "c.exe");  // a new row, and a country lit on the map
  EXPECT_TRUE(drawn_frame());
  EXPECT_FALSE(drawn_frame());

  app.status_line = "Threat feeds: 4 ok, 0 failed";
  EXPECT_TRUE(drawn_frame());
  EXPECT_EQ(drawn_of(3), 0);

  // The pointer over a country highlights it; moved away, the earlier picture is drawn again.
  ui.move_mouse(label_point("BR"));
  EXPECT_TRUE(drawn_frame());
  ui.move_mouse(ImVec2(-1, -1));
  EXPECT_TRUE(drawn_frame());
}

// A small draw list of two commands; each change below alters one thing the renderer is given.
struct DrawDataCase {
  const char* what;
  std::function<void(ImDrawData&, ImDrawList&)> change;
};

class DrawDataFingerprint : public ::testing::TestWithParam<DrawDataCase> {};

void fill(ImDrawData& data, ImDrawList& list) {
  for (int i = 0; i < 7; ++i)  // 7 vertices of 20 bytes: the last word is only half filled
    list.VtxBuffer.push_back(ImDrawVert{ImVec2(float(i), 2.0f * i), ImVec2(0.5f, 0.25f), 0xFF00FF00u});
  for (ImDrawIdx i : {0, 1, 2, 2, 3, 4, 4, 5, 6}) list.IdxBuffer.push_back(i);
  ImDrawCmd first;
  first.ClipRect = ImVec4(0, 0, 100, 80);
  first.TextureId = reinterpret_cast<ImTextureID>(std::uintptr_t{1});
  first.ElemCount = 6;
  ImDrawCmd second = first;
  second.IdxOffset = 6;
  second.ElemCount = 3;
  list.CmdBuffer.push_back(first);
  list.CmdBuffer.push_back(second);
  data.Valid = true;
  data.CmdListsCount = 1;
  data.TotalVtxCount = list.VtxBuffer.Size;
  data.TotalIdxCount = list.IdxBuffer.Size;
  data.DisplayPos = ImVec2(0, 0);
  data.DisplaySize = ImVec2(100, 80);
  data.FramebufferScale = ImVec2(1, 1);
}

std::uint64_t fingerprint_of(const std::function<void(ImDrawData&, ImDrawList&)>& change) {
  ImDrawList list(nullptr);
  ImDrawList* lists[] = {&list};
  ImDrawData data;
  data.CmdLists = lists;
  fill(data, list);
  change(data, list);
  return draw_data_fingerprint(data);
}

TEST(DrawDataFingerprintOf, TheSameDrawDataInOtherBuffersHasTheSameFingerprint) {
  const auto nothing = [](ImDrawData&, ImDrawList&) {};
  EXPECT_EQ(fingerprint_of(nothing), fingerprint_of(nothing));
}

TEST(DrawDataFingerprintOf, FollowsTheContentOfACachedLayer) {
  ImGuiContext* context = ImGui::CreateContext();
  ImDrawList window(ImGui::GetDrawListSharedData());
  window._ResetForNewFrame();
  window.PushClipRect(ImVec2(0, 0), ImVec2(100, 80));
  CachedLayer layer;
  const auto with_layer = [&](ImDrawData&, ImDrawList& list) { layer.add_to(list); };
  const std::uint64_t first = fingerprint_of(with_layer);
  EXPECT_EQ(fingerprint_of(with_layer), first);
  layer.restart(window);
  EXPECT_NE(fingerprint_of(with_layer), first);
  ImGui::DestroyContext(context);
}

TEST_P(DrawDataFingerprint, DiffersWhenOnePartChanges) {
  EXPECT_NE(fingerprint_of(GetParam().change), fingerprint_of([](ImDrawData&, ImDrawList&) {})) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    EachPart, DrawDataFingerprint,
    ::testing::Values(
        DrawDataCase{"vertex position", [](ImDrawData&, ImDrawList& l) { l.VtxBuffer[3].pos.x += 1; }},
        DrawDataCase{"vertex uv", [](ImDrawData&, ImDrawList& l) { l.VtxBuffer[0].uv.y = 0.5f; }},
        DrawDataCase{"colour of the last vertex", [](ImDrawData&, ImDrawList& l) { l.VtxBuffer[6].col = 0xFF0000FFu; }},
        DrawDataCase{"one more vertex", [](ImDrawData&, ImDrawList& l) { l.VtxBuffer.push_back(l.VtxBuffer[6]); }},
        DrawDataCase{"index", [](ImDrawData&, ImDrawList& l) { l.IdxBuffer[8] = 5; }},
        DrawDataCase{"clip rectangle", [](ImDrawData&, ImDrawList& l) { l.CmdBuffer[1].ClipRect.w = 40; }},
        DrawDataCase{"texture",
                     [](ImDrawData&, ImDrawList& l) {
                       l.CmdBuffer[0].TextureId = reinterpret_cast<ImTextureID>(std::uintptr_t{2});
                     }},
        DrawDataCase{"element count", [](ImDrawData&, ImDrawList& l) { l.CmdBuffer[0].ElemCount = 3; }},
        DrawDataCase{"vertex offset", [](ImDrawData&, ImDrawList& l) { l.CmdBuffer[1].VtxOffset = 1; }},
        DrawDataCase{"callback",
                     [](ImDrawData&, ImDrawList& l) { l.CmdBuffer[1].UserCallback = ImDrawCallback_ResetRenderState; }},
        DrawDataCase{"commands split", [](ImDrawData&, ImDrawList& l) {
                       ImDrawCmd tail = l.CmdBuffer[1];
                       l.CmdBuffer[1].ElemCount = 0;
                       l.CmdBuffer.push_back(tail);
                     }},
        DrawDataCase{"display size", [](ImDrawData& d, ImDrawList&) { d.DisplaySize.x = 120; }},
        DrawDataCase{"display scale", [](ImDrawData& d, ImDrawList&) { d.FramebufferScale = ImVec2(2, 2); }},
        DrawDataCase{"display origin", [](ImDrawData& d, ImDrawList&) { d.DisplayPos.y = 10; }}),
    [](const auto& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

}  // namespace
}  // namespace hm
