// The map's countries kept between frames: after each change of what they show, the kept
// geometry is the one a window that keeps nothing makes of the same frame, and frames that
// change nothing keep it as it is.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "../support/map_fixture.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;

// Everything the renderer is given of a layer.
std::vector<std::byte> geometry_bytes(const CachedLayer& layer) {
  const ImDrawList& list = layer.geometry();
  std::vector<std::byte> out;
  const auto append = [&out](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::byte*>(data);
    out.insert(out.end(), bytes, bytes + size);
  };
  append(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
  append(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    append(&cmd.ClipRect, sizeof cmd.ClipRect);
    append(&cmd.TextureId, sizeof cmd.TextureId);
    append(&cmd.VtxOffset, sizeof cmd.VtxOffset);
    append(&cmd.IdxOffset, sizeof cmd.IdxOffset);
    append(&cmd.ElemCount, sizeof cmd.ElemCount);
  }
  return out;
}

class KeptCountryLayer : public test::MapFixture {
 protected:
  // The layer of the same frame, made by a window that has kept nothing before.
  std::vector<std::byte> fresh_layer() {
    FrameContext fresh{shell, &store};
    ui.frame([&] {
      prepare_monitor_messages();
      update_frame(app, fresh);
    });
    return geometry_bytes(fresh.country_layer);
  }
  const CachedLayer& kept() const { return ctx.country_layer; }
};

struct Change {
  const char* what;
  std::function<void()> apply;
};

TEST_F(KeptCountryLayer, FollowsEveryChangeOfThePicture) {
  const std::string exe = "C:\\Apps\\a.exe";
  add_connection("BR", "a.exe", exe);
  run_frame();
  run_frame();
  const Change changes[] = {
      {"the pointer over a country", [&] { ui.move_mouse(label_point("FR")); }},
      {"the pointer over another one", [&] { ui.move_mouse(label_point("DE")); }},
      {"the pointer over the sea", [&] { ui.move_mouse(map_point(-30, 0)); }},
      {"a selected country", [&] { app.selected_country = "IT"; }},
      {"a blocked country", [&] { update_blocklist(*app.settings, [](Blocklist& b) { b.countries = {"CN"}; }); }},
      {"a connection to a country without one", [&] { add_connection("JP"); }},
      {"a focus process", [&] { app.pinned_exe = exe; }},
      {"the focus pulse a moment later", [&] { mono.advance(500ms); }},
      {"countries of the focus process's snapshot",
       [&] {
         update_blocklist(*app.settings, [&](Blocklist& b) {
           WatchEntry entry;
           entry.path = exe;
           entry.snapshot.emplace();
           entry.snapshot->taken_at = utc.now();
           entry.snapshot->countries = {"US", "AU"};
           b.watch = {entry};
         });
       }},
      {"a zoom", [&] { app.map_view.zoom = 3; }},
      {"a pan", [&] { app.map_view.center_lon = 40; }},
      {"a smaller window", [] { ImGui::GetIO().DisplaySize = ImVec2(1400, 900); }},
  };
  for (const Change& change : changes) {
    const std::uint64_t before = kept().content_id();
    change.apply();
    // The toolkit knows which window the pointer is over from the frame before.
    run_frame();
    run_frame();
    EXPECT_NE(kept().content_id(), before) << change.what;
    EXPECT_EQ(geometry_bytes(kept()), fresh_layer()) << change.what;
  }
}

TEST_F(KeptCountryLayer, StaysAsItIsWhileThePictureDoesNot) {
  add_connection("BR");
  run_frame();
  ui.move_mouse(label_point("BR"));
  run_frame();
  run_frame();
  const std::uint64_t kept_id = kept().content_id();
  // Over the same country, 500 ms later, and with a new table of the same traffic.
  ui.move_mouse(ImVec2(label_point("BR").x + 2, label_point("BR").y + 1));
  mono.advance(500ms);
  run_frame();
  add_connection("US");
  set_connection_rows({});
  add_connection("BR");
  run_frame();
  EXPECT_EQ(kept().content_id(), kept_id);
}

}  // namespace
}  // namespace hm
