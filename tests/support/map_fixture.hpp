#pragma once
// The application fixture with the built-in world map, live connections made to order, and the
// pointer driven over the map.
#include <imgui.h>

#include <string>

#include "app_fixture.hpp"
#include "map/world_map.hpp"
#include "ui/palette.hpp"

namespace hm::test {

class MapFixture : public AppFixture {
 protected:
  MapFixture() {
    static const MapCountries built_in = load_world_map();
    app.world_map = built_in;
  }

  // One live connection; each gets a process id of its own, so none replaces another.
  const Connection& add_connection(std::optional<std::string> country, std::string process_name = "app.exe",
                             std::string exe_path = "C:\\Apps\\app.exe", std::optional<std::uint32_t> asn = {}) {
    Connection conn;
    conn.pid = next_pid_++;
    conn.process_name = std::move(process_name);
    conn.exe_path = std::move(exe_path);
    conn.remote_addr = IpAddr::v4(0x0B000000u + conn.pid);
    conn.remote_port = 443;
    conn.country = std::move(country);
    conn.asn = asn;
    if (asn) conn.org = "Org";
    const ConnKey key = conn_key(conn);
    put_connection(conn);
    return app.conn_view->table.at(key);
  }

  // Where a country's label point lies on screen in the last frame.
  ImVec2 label_point(std::string_view code) const {
    for (std::size_t i = 0; i < app.world_map->size(); ++i)
      if ((*app.world_map)[i].code_text() == code) {
        const ScreenPoint p = app.map_view.screens.at(i).label;
        return ImVec2(p.x, p.y);
      }
    throw std::out_of_range(std::string(code));
  }

  ImVec2 map_point(float lon, float lat) const {
    const ScreenPoint p = project(app.map_view, app.map_view.cache_rect, lon, lat);
    return ImVec2(p.x, p.y);
  }

  // Points at `at`, presses and releases a mouse button there; the text of the releasing frame.
  std::string click_at(ImVec2 at, int button = ImGuiMouseButton_Left) {
    ui.move_mouse(at);
    run_frame();
    ImGui::GetIO().MouseDown[button] = true;
    run_frame();
    ImGui::GetIO().MouseDown[button] = false;
    return run_frame();
  }

  std::string hover(ImVec2 at) {
    ui.move_mouse(at);
    run_frame();
    return run_frame();
  }

 private:
  std::uint32_t next_pid_ = 100;
};

}  // namespace hm::test
