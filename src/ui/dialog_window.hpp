#pragma once
// A dialog window: a title with a close button, not collapsible, not resizable by the user,
// `width` wide and as high as its contents; its labels wrap at its edge. The close button
// clears `open`.
#include <imgui.h>

namespace hm::ui {

// Call end_dialog whatever it returns; draw the contents only when it returns true.
bool begin_dialog(const char* title, float width, bool* open);
void end_dialog();

}  // namespace hm::ui
