#pragma once
// The GUI state file "ui-state" in the data folder: the toolkit's own text (window and widget
// memory) plus our named records in a section of their own. Records found in the file are
// kept and written back, so a save before a record is set again loses nothing.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "ui/shell/window_shell.hpp"

namespace hm {

class UiStateFile final : public UiStateStore {
 public:
  // Registers the record section with the current toolkit context and loads the file, when
  // there is one that reads; a damaged file is read as far as it makes sense.
  explicit UiStateFile(std::filesystem::path path);

  void set_record(std::string_view key, std::string text) override;
  void write_now() override;

  const std::map<std::string, std::string, std::less<>>& records() const { return records_; }

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string, std::less<>> records_;
  std::optional<std::string> on_disk_;  // the file's text as last read or written
};

}  // namespace hm
