#include "ui/framed_group.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <deque>

namespace hm::ui {

namespace {

struct OpenGroup {
  FrameStyle style;
  ImVec2 start;
  float available_width = 0;
  ImDrawListSplitter splitter;
};

// Groups nest; each keeps its own splitter so contents land above the frame. A deque never
// moves its elements, which a splitter cannot survive.
std::deque<OpenGroup>& open_groups() {
  static std::deque<OpenGroup> groups;
  return groups;
}

}  // namespace

FrameStyle card_style(float rounding, float margin_x, float margin_y) {
  return FrameStyle{COLOR_CARD, 255, COLOR_BORDER, 0.5f, rounding, margin_x, margin_x, margin_y, margin_y, false};
}

void begin_framed_group(const FrameStyle& style) {
  auto& groups = open_groups();
  OpenGroup& group = groups.emplace_back();
  group.style = style;
  group.start = ImGui::GetCursorScreenPos();
  group.available_width = ImGui::GetContentRegionAvail().x;
  group.splitter.Split(ImGui::GetWindowDrawList(), 2);
  group.splitter.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
  ImGui::SetCursorScreenPos(ImVec2(group.start.x + style.margin_left, group.start.y + style.margin_top));
  ImGui::BeginGroup();
}

ImRect end_framed_group() {
  auto& groups = open_groups();
  OpenGroup& group = groups.back();
  const FrameStyle& s = group.style;
  ImGui::EndGroup();
  const ImVec2 content_max = ImGui::GetItemRectMax();
  ImVec2 max(content_max.x + s.margin_right, content_max.y + s.margin_bottom);
  if (s.full_width) max.x = std::max(max.x, group.start.x + group.available_width);
  const ImRect rect(group.start, max);
  // One item covering the whole frame, so layout, hover tests and clicks see the frame.
  ImGui::SetCursorScreenPos(group.start);
  ImGui::Dummy(rect.GetSize());
  ImDrawList* draw = ImGui::GetWindowDrawList();
  group.splitter.SetCurrentChannel(draw, 0);
  if (s.fill) draw->AddRectFilled(rect.Min, rect.Max, s.fill->u32(s.fill_alpha), s.rounding);
  if (s.outline && s.outline_width > 0) draw->AddRect(rect.Min, rect.Max, s.outline->u32(), s.rounding, 0, s.outline_width);
  group.splitter.Merge(draw);
  groups.pop_back();
  return rect;
}

}  // namespace hm::ui
