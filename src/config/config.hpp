#pragma once
// The settings record and config.json.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/utc_time.hpp"

namespace hm {

enum class PolicyAction { BlockNotify, Notify, Ignore };
enum class BaselineMode { Off, Learning, Enforcing };

inline constexpr std::array<std::string_view, 3> kPolicyActionNames = {"BlockNotify", "Notify", "Ignore"};
inline constexpr std::array<std::string_view, 3> kBaselineModeNames = {"Off", "Learning", "Enforcing"};

struct BaselineCfg {
  BaselineMode mode = BaselineMode::Off;
  std::optional<UtcTime> learn_until;
  std::uint32_t learn_days = 7;
  PolicyAction policy_new_app = PolicyAction::BlockNotify;
  PolicyAction policy_new_country = PolicyAction::Notify;
  PolicyAction policy_new_asn = PolicyAction::BlockNotify;
  PolicyAction policy_new_port = PolicyAction::Ignore;

  bool operator==(const BaselineCfg&) const = default;
};

struct WindowPlacement {
  float x = 0, y = 0, w = 0, h = 0;
  bool maximized = false;

  bool operator==(const WindowPlacement&) const = default;
};

inline const std::vector<std::string> DEFAULT_TRUSTED_PUBLISHERS = {
    "Microsoft Corporation",
    "Microsoft Windows",
    "Microsoft Windows Publisher",
    "Microsoft Windows Hardware Compatibility Publisher",
    "Microsoft 3rd Party Application Component",
    "Anthropic, PBC",
};

// Member initialisers are the values a key takes when the file leaves it out; the first four
// keys are required in the file.
struct Config {
  std::string home_country;
  std::uint64_t poll_interval_ms = 0;
  bool log_enabled = false;
  bool auto_refresh_feeds = false;
  bool persistent_rules = false;
  bool allowlist_mode = false;
  BaselineCfg baseline;
  bool minimize_to_tray = true;
  bool start_with_windows = false;
  bool auto_lokar_monthly = false;
  bool auto_feeds_daily = false;
  std::optional<UtcTime> last_lokar_update;
  std::optional<UtcTime> last_feeds_update;
  std::vector<std::string> trusted_publishers = DEFAULT_TRUSTED_PUBLISHERS;
  std::vector<std::string> blocked_publishers;
  PolicyAction policy_trusted_publisher = PolicyAction::Notify;
  std::optional<WindowPlacement> window;
  bool remember_window_position = true;
  std::optional<std::uint32_t> preferred_monitor_index;
  std::optional<std::string> preferred_monitor_name;

  bool operator==(const Config&) const = default;
};

// The settings of a newly created config.json.
Config default_config();

std::expected<Config, JsonError> parse_config(std::string_view text);
std::string config_to_json(const Config& config);

// A config.json or blocklist.json that exists but could not be read or parsed at start-up.
// It stays as it is until the first save, which first copies it to `copy` (or moves it there
// when it could not be read at all).
struct UnreadableFile {
  std::filesystem::path path;
  std::string error;
  std::filesystem::path copy;  // empty until the copy is made
  // Not read at all (not a regular file, larger than its reader takes, no permission): such a
  // file is moved aside rather than copied, which could not be done or would copy gigabytes.
  bool unread = false;
};

// Copies a damaged state file to "<name>.bad-%Y%m%d-%H%M%S" beside it, once, before its first
// save; a file that was not read at all, or is no regular file by then, is moved there instead.
// False when that could not be done, so the caller keeps its hands off the original.
bool copy_unreadable_aside_once(std::optional<UnreadableFile>& unreadable, const UtcClock& clock);

// The largest config.json that is read: a real one holds about a kilobyte. A larger file, or one
// that is not a regular file (a FIFO, a device), cannot be read.
inline constexpr std::size_t CONFIG_FILE_MAX_BYTES = std::size_t{1} << 20;

// Reads config.json. A missing file is created with the defaults; a file that cannot be read
// or parsed is left alone and the defaults are used for the run (reported in `unreadable`).
Config load_config(const std::filesystem::path& path, std::optional<UnreadableFile>& unreadable);
Config load_config(const std::filesystem::path& path);

// Writes config.json whole (its folder created first).
std::expected<void, std::string> save_config(const std::filesystem::path& path, const Config& config);

}  // namespace hm
