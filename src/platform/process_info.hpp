#pragma once
// What the system tells about a running process by its id.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace hm {

// Why a process's executable path is missing.
enum class ImagePathError {
  NoProcess,   // the process cannot be opened: it has ended, or this user may not look at it
  Unreadable,  // the process is there, but the path of its executable could not be read
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // Full path of the process's executable as UTF-8 (text that is not valid UTF-8 has each bad
  // sequence replaced by U+FFFD), however long.
  virtual std::expected<std::string, ImagePathError> image_path(std::uint32_t pid) = 0;
  // An opaque stamp of when the process started, so that a process id reused by a later
  // process can be told apart; none when the process cannot be queried.
  virtual std::optional<std::uint64_t> start_time(std::uint32_t pid) = 0;
};

}  // namespace hm
