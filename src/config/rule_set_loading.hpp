#pragma once
// Loading blocklist.json at start and turning the legacy application lists into watch entries.
#include <filesystem>
#include <optional>

#include "config/blocklist.hpp"
#include "config/config.hpp"
#include "core/utc_time.hpp"

namespace hm {

// A missing file is created with the empty rule set; a file that cannot be read or parsed is
// left alone and the empty rule set is used for the run (reported in `unreadable`).
Blocklist load_blocklist(const std::filesystem::path& path, std::optional<UnreadableFile>& unreadable);
Blocklist load_blocklist(const std::filesystem::path& path);

// Moves every `blocked_apps` item, then every `app_rules` item, into an AllowOnly watch entry,
// empties both lists and saves the rule set; does nothing when both lists are empty. An item
// with an empty path is dropped; so is one whose path (ASCII case ignored) is already watched,
// but a watch entry the user made then becomes as strict as the item (a block on an alert
// followed by "Watch this app" must not lose the block).
void migrate_legacy_rules(Blocklist& blocklist, const std::filesystem::path& path,
                          const UtcClock& clock = system_utc_clock());

}  // namespace hm
