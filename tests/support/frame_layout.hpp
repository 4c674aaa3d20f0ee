#pragma once
// A whole-frame layout check: after a frame, the rectangles of every drawn glyph and every
// traced control are read back from the toolkit's draw lists and windows, and each fault a
// person would see is named: text drawn over other text, controls on top of each other, a
// glyph cut by its clip rectangle, a control out of its window's reach, a window off the screen.
//
// Windows that belong together (a window, its child windows and its tables' scrolling regions)
// form one layer; the fixed panels of the main window (top bar, status bar, side panel, map,
// change toast) form one layer too, as nothing of theirs may cover another. Floating windows
// (Settings, About, confirmations) are layers of their own, and tooltips are not checked.
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/widgets.hpp"

namespace hm::test {

namespace layout_detail {

// Room for rounding: rectangles that share an edge or overlap by less than this are apart.
inline constexpr float SLACK = 1.0f;

inline bool panel_window(std::string_view name) {
  return name == "##top_panel" || name == "##status_panel" || name == "##side_panel" ||
         name == "##central_panel" || name == "##toast_bar";
}

inline std::string layer_of(const ImGuiWindow& window) {
  const std::string root = window.RootWindow ? window.RootWindow->Name : window.Name;
  return panel_window(root) ? std::string("main window") : root;
}

inline bool overlap(const ImRect& a, const ImRect& b) {
  return std::min(a.Max.x, b.Max.x) - std::max(a.Min.x, b.Min.x) > SLACK &&
         std::min(a.Max.y, b.Max.y) - std::max(a.Min.y, b.Min.y) > SLACK;
}

inline bool inside(const ImRect& inner, const ImRect& outer) {
  return inner.Min.x >= outer.Min.x - SLACK && inner.Min.y >= outer.Min.y - SLACK &&
         inner.Max.x <= outer.Max.x + SLACK && inner.Max.y <= outer.Max.y + SLACK;
}

inline std::string describe(const ImRect& r) {
  return fmt::format("({:.0f},{:.0f})-({:.0f},{:.0f})", r.Min.x, r.Min.y, r.Max.x, r.Max.y);
}

// A word: glyphs drawn one after the other on one line of one window.
struct Word {
  std::string text;
  std::string layer;
  std::string window;
  ImRect rect{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
  std::vector<ImRect> glyphs;
};

struct AtlasGlyph {
  ImVec2 uv0, uv1;
  ImWchar c;
};

inline std::uint64_t uv_key(ImVec2 uv) {
  std::uint32_t a, b;
  std::memcpy(&a, &uv.x, 4);
  std::memcpy(&b, &uv.y, 4);
  return (std::uint64_t{a} << 32) | b;
}

// Every glyph of every font, by its atlas corner.
class Atlas {
 public:
  Atlas() {
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts)
      for (const ImFontGlyph& g : font->Glyphs)
        if (g.Visible) {
          glyphs_.push_back({ImVec2(g.U0, g.V0), ImVec2(g.U1, g.V1), ImWchar(g.Codepoint)});
          by_corner_.emplace(uv_key(glyphs_.back().uv0), glyphs_.size() - 1);
        }
  }

  // The glyph a rectangle quad (four vertices from `q`) shows; `cut` when it shows only part of
  // one (the toolkit cut it to a label's box) and more than a pixel of it is missing.
  const AtlasGlyph* glyph_of_quad(const ImDrawVert* q, bool& cut) const {
    cut = false;
    const ImVec2 uv0 = q[0].uv, uv1 = q[2].uv;
    if (uv0.x == uv1.x || uv0.y == uv1.y) return nullptr;
    if (auto it = by_corner_.find(uv_key(uv0)); it != by_corner_.end()) {
      const AtlasGlyph& g = glyphs_[it->second];
      if (g.uv1.x == uv1.x && g.uv1.y == uv1.y) return &g;
    }
    const bool rectangle = q[1].pos.x == q[2].pos.x && q[1].pos.y == q[0].pos.y && q[3].pos.x == q[0].pos.x &&
                           q[3].pos.y == q[2].pos.y && q[1].uv.x == uv1.x && q[1].uv.y == uv0.y;
    if (!rectangle) return nullptr;
    for (const AtlasGlyph& g : glyphs_)
      if (uv0.x >= g.uv0.x && uv1.x <= g.uv1.x && uv0.y >= g.uv0.y && uv1.y <= g.uv1.y) {
        auto missing = [](float shown_uv, float whole_uv, float shown_px) {
          return shown_uv > 0 ? shown_px * (whole_uv / shown_uv - 1) : FLT_MAX;
        };
        cut = missing(uv1.x - uv0.x, g.uv1.x - g.uv0.x, q[2].pos.x - q[0].pos.x) > SLACK ||
              missing(uv1.y - uv0.y, g.uv1.y - g.uv0.y, q[2].pos.y - q[0].pos.y) > SLACK;
        return &g;
      }
    return nullptr;
  }

 private:
  std::vector<AtlasGlyph> glyphs_;
  std::unordered_map<std::uint64_t, std::size_t> by_corner_;
};

inline void add_utf8(std::string& out, ImWchar c) {
  char utf8[5] = {};
  ImTextCharToUtf8(utf8, c);
  out += utf8;
}

}  // namespace layout_detail

// The words of the frame just rendered; `faults` gets each window off the screen and each word
// with a glyph cut off.
inline std::vector<layout_detail::Word> drawn_words(std::vector<std::string>& faults) {
  using namespace layout_detail;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImRect screen(ImVec2(0, 0), ImGui::GetIO().DisplaySize);
  const Atlas atlas;

  std::vector<Word> words;
  for (ImGuiWindow* window : g.Windows) {
    if (!window->Active || window->Hidden || (window->Flags & ImGuiWindowFlags_Tooltip)) continue;
    if (!(window->Flags & ImGuiWindowFlags_ChildWindow) && !inside(window->Rect(), screen))
      faults.push_back(fmt::format("window {} at {} is not all on the screen", window->Name, describe(window->Rect())));
    const std::string layer = layer_of(*window);
    const ImDrawList& list = *window->DrawList;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback || cmd.ElemCount == 0) continue;
      const ImRect clip(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w);
      // Content may pass the edges of a region that scrolls that way.
      const ImRect inner = window->InnerClipRect;
      Word* word = nullptr;
      float pen = 0, line_top = 0;
      // A glyph is a quad of four vertices drawn as two triangles (0 1 2, 0 2 3); the vertices
      // of one command need not be together, as a table's columns share the vertex buffer.
      const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
      for (unsigned i = 0; i + 3 <= cmd.ElemCount;) {
        const unsigned base = cmd.VtxOffset + idx[i];
        const bool quad = i + 6 <= cmd.ElemCount && idx[i + 1] == idx[i] + 1 && idx[i + 2] == idx[i] + 2 &&
                          idx[i + 3] == idx[i] && idx[i + 4] == idx[i] + 2 && idx[i + 5] == idx[i] + 3;
        bool cut_by_label = false;
        const AtlasGlyph* glyph = quad ? atlas.glyph_of_quad(&list.VtxBuffer[static_cast<int>(base)], cut_by_label)
                                       : nullptr;
        if (!glyph) {
          i += 3;
          continue;
        }
        i += 6;
        const ImDrawVert& a = list.VtxBuffer[static_cast<int>(base)];
        const ImDrawVert& c = list.VtxBuffer[static_cast<int>(base + 2)];
        const ImRect rect(a.pos, c.pos);
        const bool continues = word && std::abs(rect.Min.y - line_top) < 3 && rect.Min.x - pen < 1.5f &&
                               rect.Min.x >= word->rect.Min.x;
        if (!continues) {
          words.push_back(Word{"", layer, window->Name, ImRect(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX), {}});
          word = &words.back();
        }
        add_utf8(word->text, glyph->c);
        word->rect.Add(rect);
        word->glyphs.push_back(rect);
        pen = rect.Max.x;
        line_top = rect.Min.y;

        ImRect allowed = clip;
        if (window->ScrollbarY && clip.Min.y <= inner.Min.y + SLACK) allowed.Min.y = -FLT_MAX;
        if (window->ScrollbarY && clip.Max.y >= inner.Max.y - SLACK) allowed.Max.y = FLT_MAX;
        if (window->ScrollbarX && clip.Min.x <= inner.Min.x + SLACK) allowed.Min.x = -FLT_MAX;
        if (window->ScrollbarX && clip.Max.x >= inner.Max.x - SLACK) allowed.Max.x = FLT_MAX;
        if (cut_by_label || !inside(rect, allowed))
          word->text += "\x01";  // marked here, named once the word is whole
      }
    }
  }
  for (Word& w : words) {
    if (w.text.find('\x01') == std::string::npos) continue;
    std::erase(w.text, '\x01');
    faults.push_back(fmt::format("text \"{}\" in {} at {} is cut off", w.text, w.window, describe(w.rect)));
  }
  return words;
}

// The faults of the frame just rendered; `controls` are the controls traced in it.
inline std::vector<std::string> layout_faults(const std::vector<ui::TracedWidget>& controls) {
  using namespace layout_detail;
  std::vector<std::string> faults;
  const std::vector<Word> words = drawn_words(faults);
  for (std::size_t i = 0; i < words.size(); ++i)
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      const Word& a = words[i];
      const Word& b = words[j];
      if (a.layer != b.layer || !overlap(a.rect, b.rect)) continue;
      const bool touching = std::any_of(a.glyphs.begin(), a.glyphs.end(), [&](const ImRect& ga) {
        return std::any_of(b.glyphs.begin(), b.glyphs.end(), [&](const ImRect& gb) { return overlap(ga, gb); });
      });
      if (touching)
        faults.push_back(fmt::format("text \"{}\" in {} at {} overlaps \"{}\" in {} at {}", a.text, a.window,
                                     describe(a.rect), b.text, b.window, describe(b.rect)));
    }

  // Controls: each within reach in its window, none on another of its layer.
  struct Placed {
    const ui::TracedWidget* control;
    std::string layer;
    ImRect rect;
  };
  std::vector<Placed> placed;
  for (const ui::TracedWidget& control : controls) {
    ImGuiWindow* window = ImGui::FindWindowByName(control.window.c_str());
    if (!window || !window->Active || (window->Flags & ImGuiWindowFlags_Tooltip)) continue;
    const ImRect rect(control.min, control.max);
    ImRect reach = window->InnerClipRect;
    if (window->ScrollbarY) reach.Min.y = -FLT_MAX, reach.Max.y = FLT_MAX;
    if (window->ScrollbarX) reach.Min.x = -FLT_MAX, reach.Max.x = FLT_MAX;
    if (!inside(rect, reach))
      faults.push_back(fmt::format("control \"{}\" in {} at {} is outside its window's visible area {}", control.label,
                                   control.window, describe(rect), describe(window->InnerClipRect)));
    // Controls scrolled out of view are not on the screen to cover anything.
    if (!overlap(rect, window->InnerClipRect)) continue;
    placed.push_back({&control, layer_of(*window), rect});
  }
  // A control wholly inside another is a part of it (a button on a list row), not on top of it.
  auto nested = [](const ImRect& a, const ImRect& b) { return inside(a, b) || inside(b, a); };
  for (std::size_t i = 0; i < placed.size(); ++i)
    for (std::size_t j = i + 1; j < placed.size(); ++j)
      if (placed[i].layer == placed[j].layer && overlap(placed[i].rect, placed[j].rect) &&
          !nested(placed[i].rect, placed[j].rect))
        faults.push_back(fmt::format("control \"{}\" at {} overlaps \"{}\" at {}", placed[i].control->label,
                                     describe(placed[i].rect), placed[j].control->label, describe(placed[j].rect)));
  return faults;
}

}  // namespace hm::test
