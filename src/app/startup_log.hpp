#pragma once
// startup.log: one line per start, saying how the program came up.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/utc_time.hpp"

namespace hm {

struct StartupFacts {
  bool tray_ok = false;
  std::uint64_t leftover_persistent = 0;
  std::optional<std::uint64_t> selftest;
  bool minimized = false;
};

std::string startup_line(UtcTime now, const StartupFacts& facts);

// Appends the line to startup.log in the data folder; a file that cannot be written loses it.
void write_startup_line(const std::filesystem::path& data_dir, UtcTime now, const StartupFacts& facts);

}  // namespace hm
