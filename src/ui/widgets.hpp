#pragma once
// The window's interactive controls. Each is the toolkit's own control, and also notes where it
// was laid out when a trace is installed, so whole-frame tests can aim the pointer at a control
// by its label. Panels use these rather than the toolkit's controls directly.
#include <imgui.h>

#include <string>
#include <vector>

namespace hm::ui {

struct TracedWidget {
  std::string label;  // as given to the control, "##" suffix included
  ImVec2 min, max;    // screen rectangle of the last frame
};

// Null (the default) traces nothing.
void set_widget_trace(std::vector<TracedWidget>* trace);

// Notes the last laid-out item under `label`.
void trace_item(const char* label);

bool button(const char* label, const ImVec2& size = ImVec2(0, 0));
bool small_button(const char* label);
bool checkbox(const char* label, bool* value);
bool selectable(const char* label, bool selected = false, ImGuiSelectableFlags flags = 0,
                const ImVec2& size = ImVec2(0, 0));
bool menu_item(const char* label, bool enabled = true);

}  // namespace hm::ui
