#pragma once
// Rules whose program is not on disk yet (a blocklist imported before its programs are
// installed, a program being reinstalled): no application id can be had for a file that is not
// there, so an apply leaves their filters out and installs the rest. The worker then looks for
// the programs every MISSING_PROGRAM_CHECK and applies again once one has come, so its rule takes
// effect with no other change.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_system.hpp"

namespace hm {

inline constexpr std::chrono::milliseconds MISSING_PROGRAM_CHECK{250};

// Of the paths an install left out, with the engine's status for each, those it found no file
// at, sorted. A name that is no absolute path ("(no owner)", "System") is no program that may
// come.
std::vector<std::string> missing_program_paths(const std::unordered_map<std::string, std::uint32_t>& left_out);

class MissingPrograms {
 public:
  // After an apply: the paths it left out for want of a file.
  void left_out(const std::vector<std::string>& paths);
  bool empty() const { return missing_at_last_look_.empty(); }
  // Whether one of them has a file now where the last look found none. A path the file system
  // shows a file at while the engine found none is applied again once, then only when it has
  // gone and come again: such a path never makes the worker apply over and over.
  bool any_appeared(const FileSystem& fs);

 private:
  std::map<std::string, bool> missing_at_last_look_;
};

}  // namespace hm
