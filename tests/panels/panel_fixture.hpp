#pragma once
// Whole frames with the side panel wide enough to show every column, connections put straight
// into the table, and clicks by position or with the secondary button.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "../support/app_fixture.hpp"

namespace hm::test {

class PanelFixture : public AppFixture {
 protected:
  PanelFixture() { app.layout.side_width = 1100; }

  void add_connection(const Connection& c) { put_connection(c); }

  // Many rows in one step (each `add_connection` rebuilds the whole table), each with a local
  // port of its own as `connection` gives one by one.
  void add_connections(std::vector<Connection> rows) {
    const std::size_t first = app.conn_view->table.size();
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].local_addr.port = static_cast<std::uint16_t>(50000 + first + i);
    for (const auto& [key, row] : app.conn_view->table) rows.push_back(row);
    set_connection_rows(std::move(rows));
  }

  // A TCP connection first seen `age_secs` before the test clock's time.
  Connection connection(std::string exe, const char* remote, std::optional<std::string> country,
                        std::int64_t age_secs = 0) {
    Connection c;
    c.timestamp = add_seconds(utc.now(), -age_secs);
    c.pid = 4242;
    c.exe_path = std::move(exe);
    c.process_name = process_name_of(c.exe_path);
    c.remote_addr = *parse_ip(remote);
    c.remote_port = 443;
    c.local_addr.port = static_cast<std::uint16_t>(50000 + app.conn_view->table.size());
    c.country = std::move(country);
    c.state = 5;
    return c;
  }

  std::string right_click(std::string_view label) {
    return ui.click(label, [this] { frame_body(); }, 1);
  }

  // Presses and releases the primary button at a point of the screen.
  std::string click_at(ImVec2 pos) {
    ui.move_mouse(pos);
    run_frame();
    ImGui::GetIO().MouseDown[0] = true;
    run_frame();
    ImGui::GetIO().MouseDown[0] = false;
    return run_frame();
  }

  // Clicks a text field and types into it.
  void type_into(std::string_view field, std::string_view text) {
    click(field);
    ui.type_text(text);
    run_frame();
  }

  static bool has(const std::string& drawn, std::string_view text) { return drawn.find(text) != std::string::npos; }
};

}  // namespace hm::test
