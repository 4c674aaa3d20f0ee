#pragma once
// Dear ImGui without a window or renderer: whole frames run in a test, the text they draw is
// captured, and the pointer and keys are driven by hand. Keys use the window system's codes,
// as the GUI loop hands them on.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/fonts.hpp"
#include "ui/widgets.hpp"

namespace hm::test {

// The window system's codes of the keys the tests press.
inline constexpr int KEY_ESCAPE = 256;
inline constexpr int KEY_ENTER = 257;
inline constexpr int KEY_TAB = 258;
inline constexpr int KEY_BACKSPACE = 259;

class HeadlessUi {
 public:
  explicit HeadlessUi(ImVec2 display = ImVec2(1600, 1000)) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.KeyMap[ImGuiKey_Escape] = KEY_ESCAPE;
    io.KeyMap[ImGuiKey_Enter] = KEY_ENTER;
    io.KeyMap[ImGuiKey_Tab] = KEY_TAB;
    io.KeyMap[ImGuiKey_Backspace] = KEY_BACKSPACE;
    load_ui_fonts(io);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    ui::set_widget_trace(&trace_);
  }
  ~HeadlessUi() {
    ui::set_widget_trace(nullptr);
    ImGui::DestroyContext(context_);
  }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Runs one frame around `body` and returns the text it drew: each window's text in drawing
  // order, one line per row, pieces of a row joined by one blank.
  std::string frame(const std::function<void()>& body) {
    trace_.clear();
    ImGui::NewFrame();
    body();
    ImGui::Render();
    release_keys();
    return drawn_text(*ImGui::GetDrawData());
  }

  // Where a control was laid out in the last frame, by its label (exact, "##" part included),
  // the first drawn of that label; `window` narrows the search to one window (its title).
  std::optional<ui::TracedWidget> find(std::string_view label, std::string_view window = {}) const {
    for (const auto& w : trace_)
      if (w.label == label && (window.empty() || w.window == window)) return w;
    return std::nullopt;
  }
  bool has(std::string_view label) const { return find(label).has_value(); }
  // Every control laid out in the last frame, in drawing order.
  const std::vector<ui::TracedWidget>& traced() const { return trace_; }

  // Clicks a control of the last frame: one frame with the button held over it, one to release
  // it (controls act on release). Returns the text of the releasing frame; empty when the
  // control was not drawn.
  std::string click(std::string_view label, const std::function<void()>& body, int button = 0,
                    std::string_view window = {}) {
    auto widget = find(label, window);
    if (!widget) return {};
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((widget->min.x + widget->max.x) / 2, (widget->min.y + widget->max.y) / 2);
    frame(body);  // hover first: the toolkit decides the hovered window from the previous frame
    io.MouseDown[button] = true;
    frame(body);
    io.MouseDown[button] = false;
    return frame(body);
  }

  // A run of glyphs of one line with no blank between them, and the rectangle they cover.
  struct DrawnWord {
    std::string text;
    ImRect rect;
  };
  // The words the last frame drew in the windows whose names contain `window`, line by line.
  std::vector<DrawnWord> drawn_words(std::string_view window) {
    if (glyph_at_.empty()) index_glyphs();
    std::vector<DrawnWord> words;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (!w->Active || std::string_view(w->Name).find(window) == std::string_view::npos) continue;
      std::vector<Glyph> glyphs = glyphs_of(*w->DrawList);
      for_each_line(glyphs, [&](std::span<const Glyph> line) {
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (i == 0 || line[i].pen_x - line[i - 1].next_pen_x > 1.0f) words.push_back({"", line[i].box});
          char utf8[5] = {};
          ImTextCharToUtf8(utf8, line[i].c);
          words.back().text += utf8;
          words.back().rect.Add(line[i].box);
        }
      });
    }
    return words;
  }

  void move_mouse(ImVec2 pos) { ImGui::GetIO().MousePos = pos; }

  // The key counts as pressed in the next frame and is let go after it.
  void press_key(int key, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[key] = true;
    io.KeyCtrl = ctrl;
    held_.push_back(key);
  }

  void type_text(std::string_view text) {
    for (char c : text) ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
  }

 private:
  // A drawn glyph: where its pen stood and where the pen went next.
  struct Glyph {
    float line_top, pen_x, next_pen_x, size;
    ImWchar c;
    ImRect box;
  };
  struct AtlasGlyph {
    std::uint64_t far_corner;
    ImWchar c;
    float x0, y0, advance, size;
  };

  // The atlas position of every glyph of every font, so drawn quads can be read back as text.
  void index_glyphs() {
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts)
      for (const ImFontGlyph& g : font->Glyphs)
        if (g.Visible)
          glyph_at_.emplace(uv_key(g.U0, g.V0),
                            AtlasGlyph{uv_key(g.U1, g.V1), ImWchar(g.Codepoint), g.X0, g.Y0, g.AdvanceX, font->FontSize});
  }
  static std::uint64_t uv_key(float u, float v) {
    std::uint32_t a, b;
    std::memcpy(&a, &u, 4);
    std::memcpy(&b, &v, 4);
    return (std::uint64_t{a} << 32) | b;
  }

  // A glyph is drawn as four vertices whose first and third carry its atlas corners; glyphs
  // cut by a clip rectangle carry other corners and are left out.
  std::vector<Glyph> glyphs_of(const ImDrawList& list) {
    std::vector<Glyph> glyphs;
    for (int i = 0; i + 3 < list.VtxBuffer.Size;) {
      const ImDrawVert& a = list.VtxBuffer[i];
      const ImDrawVert& c = list.VtxBuffer[i + 2];
      auto it = glyph_at_.find(uv_key(a.uv.x, a.uv.y));
      if (it != glyph_at_.end() && it->second.far_corner == uv_key(c.uv.x, c.uv.y)) {
        const AtlasGlyph& g = it->second;
        const float pen = a.pos.x - g.x0;
        glyphs.push_back({a.pos.y - g.y0, pen, pen + g.advance, g.size, g.c, ImRect(a.pos, c.pos)});
        i += 4;
      } else {
        ++i;
      }
    }
    return glyphs;
  }

  std::string drawn_text(const ImDrawData& data) {
    if (glyph_at_.empty()) index_glyphs();
    std::string out;
    for (int l = 0; l < data.CmdListsCount; ++l) {
      std::vector<Glyph> glyphs = glyphs_of(*data.CmdLists[l]);
      for_each_line(glyphs, [&](std::span<const Glyph> line) {
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (i > 0 && line[i].pen_x - line[i - 1].next_pen_x > 1.0f) out += ' ';
          char utf8[5] = {};
          ImTextCharToUtf8(utf8, line[i].c);
          out += utf8;
        }
        out += '\n';
      });
    }
    return out;
  }

  // Each line of `glyphs`, left to right, top to bottom.
  template <class Line>
  static void for_each_line(std::vector<Glyph>& glyphs, Line&& line) {
    std::stable_sort(glyphs.begin(), glyphs.end(),
                     [](const Glyph& a, const Glyph& b) { return a.line_top < b.line_top; });
    for (std::size_t start = 0; start < glyphs.size();) {
      // Text whose lines start within half a line of each other shares a row (labels of
      // framed controls sit a little lower than plain text beside them).
      std::size_t end = start;
      while (end < glyphs.size() && glyphs[end].line_top - glyphs[start].line_top < glyphs[start].size * 0.5f) ++end;
      std::sort(glyphs.begin() + start, glyphs.begin() + end,
                [](const Glyph& a, const Glyph& b) { return a.pen_x < b.pen_x; });
      line(std::span<const Glyph>(glyphs.data() + start, end - start));
      start = end;
    }
  }

  void release_keys() {
    ImGuiIO& io = ImGui::GetIO();
    for (int key : held_) io.KeysDown[key] = false;
    if (!held_.empty()) io.KeyCtrl = false;
    held_.clear();
  }

  ImGuiContext* context_;
  std::unordered_map<std::uint64_t, AtlasGlyph> glyph_at_;
  std::vector<ui::TracedWidget> trace_;
  std::vector<int> held_;
};

}  // namespace hm::test
