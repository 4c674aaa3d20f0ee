/*
 * Formats durations into one of four ranges, and shows a path as its file name in valid UTF-8.
 */
#include "app/display_text.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "monitor/connection.hpp"

namespace hm {

std::string format_duration(std::uint64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms < 60'000) return fmt::format("{:.1f}s", static_cast<float>(ms) / 1000.0f);
  if (ms < 3'600'000) return fmt::format("{}m{:02}s", ms / 60'000, (ms / 1000) % 60);
  // Seconds are dropped at an hour or more: 3,725,000 ms gives "1h02m".
  return fmt::format("{}h{:02}m", ms / 3'600'000, (ms / 60'000) % 60);
}

std::string path_display_text(std::string_view path) { return utf8_lossy(process_name_of(path)); }

}  // namespace hm
