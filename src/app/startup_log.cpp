/*
 * Formats one line describing how a start went and appends it to startup.log in the data folder.
 */
#include "app/startup_log.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"

namespace hm {

std::string startup_line(UtcTime now, const StartupFacts& facts) {
  return fmt::format("{} harrowmark v1.0.0 start tray={} leftover_persistent={} selftest={} minimized={}",
                     format_utc(now, "%Y-%m-%dT%H:%M:%SZ"), facts.tray_ok, facts.leftover_persistent,
                     facts.selftest ? std::to_string(*facts.selftest) : std::string(), facts.minimized);
}

void write_startup_line(const std::filesystem::path& data_dir, UtcTime now, const StartupFacts& facts) {
  (void)append_line(data_dir / "startup.log", startup_line(now, facts));
}

}  // namespace hm
