#pragma once
// Process facts of this machine from <proc_root>/PID/exe (or, for a path too long for that link,
// <proc_root>/PID/maps) and <proc_root>/PID/stat.
#include <filesystem>

#include "platform/process_info.hpp"

namespace hm {

class ProcProcessInfo final : public ProcessInfo {
 public:
  explicit ProcProcessInfo(std::filesystem::path proc_root = "/proc");
  std::expected<std::string, ImagePathError> image_path(std::uint32_t pid) override;
  // The start time in clock ticks after boot (field 22 of the stat line).
  std::optional<std::uint64_t> start_time(std::uint32_t pid) override;

 private:
  std::filesystem::path proc_root_;
};

}  // namespace hm
