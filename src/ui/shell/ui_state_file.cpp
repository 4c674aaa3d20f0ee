#include "ui/shell/ui_state_file.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "platform/files.hpp"

namespace hm {

namespace {

// The section's entries are "[Harrowmark][key]" followed by one line "value=<text>".
constexpr const char* SECTION = "Harrowmark";
constexpr std::string_view VALUE_PREFIX = "value=";
// Far above any real state file; a larger one is not read.
constexpr std::uintmax_t MAX_UI_STATE_BYTES = 16u << 20;

UiStateFile* owner(ImGuiSettingsHandler* handler) { return static_cast<UiStateFile*>(handler->UserData); }

}  // namespace

UiStateFile::UiStateFile(std::filesystem::path path) : path_(std::move(path)) {
  ImGuiSettingsHandler handler;
  handler.TypeName = SECTION;
  handler.TypeHash = ImHashStr(SECTION);
  handler.UserData = this;
  handler.ReadOpenFn = [](ImGuiContext*, ImGuiSettingsHandler* h, const char* name) -> void* {
    auto& records = owner(h)->records_;
    return &records.try_emplace(name).first->second;
  };
  handler.ReadLineFn = [](ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line) {
    std::string_view text(line);
    if (text.starts_with(VALUE_PREFIX)) *static_cast<std::string*>(entry) = std::string(text.substr(VALUE_PREFIX.size()));
  };
  handler.WriteAllFn = [](ImGuiContext*, ImGuiSettingsHandler* h, ImGuiTextBuffer* out) {
    for (const auto& [key, text] : owner(h)->records_) {
      out->appendf("[%s][%s]\n", SECTION, key.c_str());
      out->append(VALUE_PREFIX.data(), VALUE_PREFIX.data() + VALUE_PREFIX.size());
      out->append(text.data(), text.data() + text.size());
      out->append("\n\n");
    }
  };
  ImGui::GetCurrentContext()->SettingsHandlers.push_back(handler);

  // Only a regular file within the limit is read (read_file refuses anything else).
  if (auto text = read_file(path_, MAX_UI_STATE_BYTES)) {
    ImGui::LoadIniSettingsFromMemory(text->data(), text->size());
    on_disk_ = std::move(*text);
  }
}

void UiStateFile::set_record(std::string_view key, std::string text) {
  // A line end would split the record in the file.
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  records_.insert_or_assign(std::string(key), std::move(text));
}

void UiStateFile::write_now() {
  std::size_t size = 0;
  const char* text = ImGui::SaveIniSettingsToMemory(&size);
  // The state is saved every few seconds, also while the window sits hidden; a file that
  // already holds it is not written (and flushed to disk) again.
  const std::string_view state(text, size);
  if (on_disk_ && *on_disk_ == state) return;
  if (write_file_atomic(path_, state))
    on_disk_ = std::string(state);
  else
    on_disk_.reset();
}

}  // namespace hm
