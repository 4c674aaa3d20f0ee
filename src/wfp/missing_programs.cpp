#include "wfp/missing_programs.hpp"

#include <algorithm>

#include "core/path_text.hpp"
#include "platform/wfp_engine.hpp"

namespace hm {

namespace {

// The file's absence, as its system error or as that error wrapped in an HRESULT (0x8007....).
bool no_file(std::uint32_t status) {
  if ((status & 0xFFFF0000u) == 0x80070000u) status &= 0xFFFFu;
  return status == wfp_code::file_not_found || status == wfp_code::path_not_found;
}

}  // namespace

std::vector<std::string> missing_program_paths(const std::unordered_map<std::string, std::uint32_t>& left_out) {
  std::vector<std::string> paths;
  for (const auto& [path, status] : left_out)
    if (no_file(status) && path_from_utf8(path).is_absolute())
      paths.push_back(path);
  std::ranges::sort(paths);
  return paths;
}

void MissingPrograms::left_out(const std::vector<std::string>& paths) {
  std::map<std::string, bool> next;
  for (const std::string& path : paths) {
    // Missing, as the engine says, unless an earlier look saw a file there already: the engine
    // found none all the same, and that file is no reason to apply again.
    auto known = missing_at_last_look_.find(path);
    next.emplace(path, known == missing_at_last_look_.end() || known->second);
  }
  missing_at_last_look_ = std::move(next);
}

bool MissingPrograms::any_appeared(const FileSystem& fs) {
  bool appeared = false;
  for (auto& [path, missing] : missing_at_last_look_) {
    const bool missing_now = fs.is_missing(path);
    appeared = appeared || (missing && !missing_now);
    missing = missing_now;
  }
  return appeared;
}

}  // namespace hm
