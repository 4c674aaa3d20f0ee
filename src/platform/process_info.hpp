#pragma once
// What the system tells about a running process by its id.
#include <cstdint>
#include <optional>
#include <string>

namespace hm {

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // Full path of the process's executable as UTF-8 (text that is not valid UTF-8 has each bad
  // sequence replaced by U+FFFD); none when the process cannot be opened or queried.
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
  // An opaque stamp of when the process started, so that a process id reused by a later
  // process can be told apart; none when the process cannot be queried.
  virtual std::optional<std::uint64_t> start_time(std::uint32_t pid) = 0;
};

}  // namespace hm
