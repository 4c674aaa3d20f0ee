#pragma once
// The window's interactive controls. Each is the toolkit's own control, and also notes where it
// was laid out when a trace is installed, so whole-frame tests can aim the pointer at a control
// by its label. Panels use these rather than the toolkit's controls directly.
#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace hm::ui {

struct TracedWidget {
  std::string label;  // as given to the control, "##" suffix included
  std::string window;  // the name of the window it lies in
  ImVec2 min, max;    // screen rectangle of the last frame
};

// Null (the default) traces nothing.
void set_widget_trace(std::vector<TracedWidget>* trace);

// Notes the last laid-out item under `label`.
void trace_item(const char* label);

bool button(const char* label, const ImVec2& size = ImVec2(0, 0));
// Controls whose text holds a name (of a process or a file): the toolkit would read a "##" in
// a label as the start of an id and hide the rest, so the text is drawn whole apart from the
// control, and `id` tells the controls apart. Traced under their text.
bool text_button(std::string_view text, const char* id);
bool text_collapsing_header(std::string_view text, const char* id);
bool small_button(const char* label);
bool checkbox(const char* label, bool* value);
bool selectable(const char* label, bool selected = false, ImGuiSelectableFlags flags = 0,
                const ImVec2& size = ImVec2(0, 0));
bool menu_item(const char* label, bool enabled = true);
// A single-line text field of the default width editing `text`; true when it changed.
bool input_text(const char* label, std::string* text);

}  // namespace hm::ui
