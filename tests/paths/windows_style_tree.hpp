#pragma once
// An in-memory folder tree with Windows naming rules, for walks and folder tests with the
// Windows-style paths the rules are written for: a program file is a name with the ".exe"
// extension, entries join with a backslash.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/watch_entry.hpp"
#include "core/text.hpp"
#include "platform/file_system.hpp"
#include "platform/windows_file_names.hpp"

namespace hm {

class WindowsStyleTree final : public FileSystem {
 public:
  struct Entry {
    std::string name;
    DirEntryKind kind;  // Directory, Link or OtherFile; OtherFile names are classified by extension
  };
  std::map<std::string, std::vector<Entry>> folders;
  mutable std::vector<std::string> listed;
  mutable std::vector<std::string> directory_questions;

  bool is_directory(std::string_view path) const override {
    directory_questions.emplace_back(path);
    return folders.contains(std::string(path));
  }
  bool list_directory(std::string_view folder, const std::function<bool(const DirEntry&)>& visit) const override {
    auto it = folders.find(std::string(folder));
    if (it == folders.end()) return false;
    listed.emplace_back(folder);
    for (const Entry& e : it->second) {
      DirEntryKind kind = e.kind;
      if (kind == DirEntryKind::OtherFile && has_exe_extension(e.name)) kind = DirEntryKind::ProgramFile;
      if (!visit(DirEntry{e.name, kind})) break;
    }
    return true;
  }
  // Known to be gone: its folder is in the tree and holds no entry of its name. Of a folder the
  // tree does not hold nothing is known.
  bool is_missing(std::string_view path) const override {
    if (folders.contains(std::string(path))) return false;
    const std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string_view::npos) return false;
    auto it = folders.find(std::string(path.substr(0, cut)));
    if (it == folders.end()) return false;
    const std::string_view name = path.substr(cut + 1);
    return std::ranges::none_of(it->second, [&](const Entry& e) { return ascii_iequals(e.name, name); });
  }
  std::string child_path(std::string_view folder, std::string_view name) const override {
    return windows_child_path(folder, name);
  }

  void add_files(const std::string& folder, const std::string& stem, int count) {
    for (int i = 0; i < count; ++i)
      folders[folder].push_back({stem + std::to_string(i) + ".exe", DirEntryKind::OtherFile});
  }
};

// A watch entry with only its path and kind set.
inline WatchEntry watch_entry(std::string path, AppRuleKind kind = AppRuleKind::Exe) {
  WatchEntry entry;
  entry.path = std::move(path);
  entry.kind = kind;
  return entry;
}

}  // namespace hm
