/*
 * Reads, writes, loads and sets aside config.json. Each reader gives read_record a field table and
 * a callback that receives the matched field's index and fills a default-constructed Config,
 * BaselineCfg or WindowPlacement, so an omitted optional key keeps its member initialiser.
 * config_to_json writes every key in table order, using null for an absent window or monitor
 * index. load_config turns a missing file into a saved default one, and a bad file into defaults
 * plus an UnreadableFile report that copy_unreadable_aside_once later acts on.
 */
#include "config/config.hpp"

#include <cmath>
#include <system_error>

#include "config/record_io.hpp"
#include "platform/files.hpp"

namespace hm {

namespace {

// Only the first four keys are required. read_config has one case per index in this order, and the
// last index, 19, is taken by its default branch.
constexpr std::array<RecordField, 20> kConfigFields = {{
    {"home_country", true},
    {"poll_interval_ms", true},
    {"log_enabled", true},
    {"auto_refresh_feeds", true},
    {"persistent_rules", false},
    {"allowlist_mode", false},
    {"baseline", false},
    {"minimize_to_tray", false},
    {"start_with_windows", false},
    {"auto_lokar_monthly", false},
    {"auto_feeds_daily", false},
    {"last_lokar_update", false},
    {"last_feeds_update", false},
    {"trusted_publishers", false},
    {"blocked_publishers", false},
    {"policy_trusted_publisher", false},
    {"window", false},
    {"remember_window_position", false},
    {"preferred_monitor_index", false},
    {"preferred_monitor_name", false},
}};

// Every baseline key is optional, so a partial baseline object leaves the rest at BaselineCfg's
// initialisers, such as learn_days 7.
constexpr std::array<RecordField, 7> kBaselineFields = {{
    {"mode", false},
    {"learn_until", false},
    {"learn_days", false},
    {"policy_new_app", false},
    {"policy_new_country", false},
    {"policy_new_asn", false},
    {"policy_new_port", false},
}};

// A stored placement must give all four coordinates; only maximized may be left out, and it then
// reads as false.
constexpr std::array<RecordField, 5> kWindowFields = {{
    {"x", true}, {"y", true}, {"w", true}, {"h", true}, {"maximized", false}}};

// read_unit_enum yields the position of the matching name in kPolicyActionNames, and that position
// is cast straight to the enum, so the array must list the names in the enum's order: "Notify"
// gives index 1, which is PolicyAction::Notify.
JsonResult<PolicyAction> read_policy_action(JsonReader& r) {
  auto index = r.read_unit_enum(kPolicyActionNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<PolicyAction>(*index);
}

// The same index-to-enum cast over kBaselineModeNames: "Enforcing" gives 2,
// BaselineMode::Enforcing.
JsonResult<BaselineMode> read_baseline_mode(JsonReader& r) {
  auto index = r.read_unit_enum(kBaselineModeNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<BaselineMode>(*index);
}

JsonResult<BaselineCfg> read_baseline_cfg(JsonReader& r) {
  BaselineCfg b;
  auto present = read_record(r, "BaselineCfg", kBaselineFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0: HM_JSON_ASSIGN(b.mode, read_baseline_mode(in)); break;
      case 1: HM_JSON_ASSIGN(b.learn_until, read_optional_timestamp(in)); break;
      case 2: HM_JSON_ASSIGN(b.learn_days, in.read_u32()); break;
      case 3: HM_JSON_ASSIGN(b.policy_new_app, read_policy_action(in)); break;
      case 4: HM_JSON_ASSIGN(b.policy_new_country, read_policy_action(in)); break;
      case 5: HM_JSON_ASSIGN(b.policy_new_asn, read_policy_action(in)); break;
      default: HM_JSON_ASSIGN(b.policy_new_port, read_policy_action(in)); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return b;
}

JsonResult<WindowPlacement> read_window_fields(JsonReader& r) {
  WindowPlacement p;
  auto present = read_record(r, "WindowPlacement", kWindowFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0: HM_JSON_ASSIGN(p.x, in.read_f32()); break;
      case 1: HM_JSON_ASSIGN(p.y, in.read_f32()); break;
      case 2: HM_JSON_ASSIGN(p.w, in.read_f32()); break;
      case 3: HM_JSON_ASSIGN(p.h, in.read_f32()); break;
      default: HM_JSON_ASSIGN(p.maximized, in.read_bool()); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return p;
}

// This pairs with config_to_json, which writes either the placement object or null for this key.
JsonResult<std::optional<WindowPlacement>> read_window_placement(JsonReader& r) {
  return read_optional<WindowPlacement>(r, read_window_fields);
}

// c starts from Config's member initialisers, not from default_config. An optional key left out of
// the file therefore takes its initialiser, for example minimize_to_tray true.
JsonResult<Config> read_config(JsonReader& r) {
  Config c;
  auto present = read_record(r, "Config", kConfigFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0: HM_JSON_ASSIGN(c.home_country, in.read_string()); break;
      case 1: HM_JSON_ASSIGN(c.poll_interval_ms, in.read_u64()); break;
      case 2: HM_JSON_ASSIGN(c.log_enabled, in.read_bool()); break;
      case 3: HM_JSON_ASSIGN(c.auto_refresh_feeds, in.read_bool()); break;
      case 4: HM_JSON_ASSIGN(c.persistent_rules, in.read_bool()); break;
      case 5: HM_JSON_ASSIGN(c.allowlist_mode, in.read_bool()); break;
      case 6: HM_JSON_ASSIGN(c.baseline, read_baseline_cfg(in)); break;
      case 7: HM_JSON_ASSIGN(c.minimize_to_tray, in.read_bool()); break;
      case 8: HM_JSON_ASSIGN(c.start_with_windows, in.read_bool()); break;
      case 9: HM_JSON_ASSIGN(c.auto_lokar_monthly, in.read_bool()); break;
      case 10: HM_JSON_ASSIGN(c.auto_feeds_daily, in.read_bool()); break;
      case 11: HM_JSON_ASSIGN(c.last_lokar_update, read_optional_timestamp(in)); break;
      case 12: HM_JSON_ASSIGN(c.last_feeds_update, read_optional_timestamp(in)); break;
      case 13: HM_JSON_ASSIGN(c.trusted_publishers, read_string_list(in)); break;
      case 14: HM_JSON_ASSIGN(c.blocked_publishers, read_string_list(in)); break;
      case 15: HM_JSON_ASSIGN(c.policy_trusted_publisher, read_policy_action(in)); break;
      case 16: HM_JSON_ASSIGN(c.window, read_window_placement(in)); break;
      case 17: HM_JSON_ASSIGN(c.remember_window_position, in.read_bool()); break;
      case 18:
        HM_JSON_ASSIGN(c.preferred_monitor_index,
                       read_optional<std::uint32_t>(in, [](JsonReader& v) { return v.read_u32(); }));
        break;
      default: HM_JSON_ASSIGN(c.preferred_monitor_name, read_optional_string(in)); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return c;
}

// Writes the name at the enum's position, the inverse of read_policy_action: PolicyAction::Ignore
// is index 2 and is written as "Ignore".
void write_policy_field(JsonWriter& w, std::string_view key, PolicyAction action) {
  w.key(key);
  w.string(kPolicyActionNames[static_cast<std::size_t>(action)]);
}

// Only called after is_finite_placement has passed, so each value that reaches w.f32 is finite.
void write_f32_or_null_field(JsonWriter& w, std::string_view key, float value) {
  w.key(key);
  w.f32(value);
}

// maximized is a bool and needs no check. NaN or an infinity in any one coordinate drops the whole
// placement.
bool is_finite_placement(const WindowPlacement& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.w) && std::isfinite(p.h);
}

}  // namespace

// The four required keys get real values here, and everything else keeps Config's member
// initialisers. These settings serve both a newly created file and a run whose file could not be
// read.
Config default_config() {
  Config c;
  c.home_country = "US";
  c.poll_interval_ms = 1000;
  c.log_enabled = true;
  c.auto_refresh_feeds = false;
  return c;
}

std::expected<Config, JsonError> parse_config(std::string_view text) {
  return parse_json_document<Config>(text, read_config);
}

std::string config_to_json(const Config& c) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("home_country");
  w.string(c.home_country);
  w.key("poll_interval_ms");
  w.u64(c.poll_interval_ms);
  w.key("log_enabled");
  w.boolean(c.log_enabled);
  w.key("auto_refresh_feeds");
  w.boolean(c.auto_refresh_feeds);
  w.key("persistent_rules");
  w.boolean(c.persistent_rules);
  w.key("allowlist_mode");
  w.boolean(c.allowlist_mode);
  w.key("baseline");
  w.begin_object();
  w.key("mode");
  // Indexes kBaselineModeNames by the enum value, the inverse of read_baseline_mode.
  w.string(kBaselineModeNames[static_cast<std::size_t>(c.baseline.mode)]);
  write_optional_timestamp(w, "learn_until", c.baseline.learn_until);
  w.key("learn_days");
  w.u64(c.baseline.learn_days);
  write_policy_field(w, "policy_new_app", c.baseline.policy_new_app);
  write_policy_field(w, "policy_new_country", c.baseline.policy_new_country);
  write_policy_field(w, "policy_new_asn", c.baseline.policy_new_asn);
  write_policy_field(w, "policy_new_port", c.baseline.policy_new_port);
  w.end_object();
  w.key("minimize_to_tray");
  w.boolean(c.minimize_to_tray);
  w.key("start_with_windows");
  w.boolean(c.start_with_windows);
  w.key("auto_lokar_monthly");
  w.boolean(c.auto_lokar_monthly);
  w.key("auto_feeds_daily");
  w.boolean(c.auto_feeds_daily);
  write_optional_timestamp(w, "last_lokar_update", c.last_lokar_update);
  write_optional_timestamp(w, "last_feeds_update", c.last_feeds_update);
  write_string_list(w, "trusted_publishers", c.trusted_publishers);
  write_string_list(w, "blocked_publishers", c.blocked_publishers);
  write_policy_field(w, "policy_trusted_publisher", c.policy_trusted_publisher);
  w.key("window");
  // A placement with a coordinate that is not finite would be written as a null coordinate,
  // which the reader rejects together with every other setting; it is dropped instead.
  if (c.window && is_finite_placement(*c.window)) {
    w.begin_object();
    write_f32_or_null_field(w, "x", c.window->x);
    write_f32_or_null_field(w, "y", c.window->y);
    write_f32_or_null_field(w, "w", c.window->w);
    write_f32_or_null_field(w, "h", c.window->h);
    w.key("maximized");
    w.boolean(c.window->maximized);
    w.end_object();
  } else {
    w.null();
  }
  w.key("remember_window_position");
  w.boolean(c.remember_window_position);
  w.key("preferred_monitor_index");
  // An absent index is written as null rather than left out, and a present one widens from u32 to
  // u64 for writing.
  if (c.preferred_monitor_index)
    w.u64(*c.preferred_monitor_index);
  else
    w.null();
  write_optional_string(w, "preferred_monitor_name", c.preferred_monitor_name);
  w.end_object();
  return w.take();
}

// Returns true when there is nothing to do: either there is no report, or a copy was already made
// on an earlier call. On a false return `copy` stays empty, so a later call tries again.
bool copy_unreadable_aside_once(std::optional<UnreadableFile>& unreadable, const UtcClock& clock) {
  if (!unreadable || !unreadable->copy.empty()) return true;
  std::error_code ec;
  // symlink_status is used so that a link whose target is gone still counts as present and is
  // moved aside below rather than forgotten.
  if (std::filesystem::symlink_status(unreadable->path, ec).type() == std::filesystem::file_type::not_found) {
    unreadable.reset();  // gone meanwhile: nothing left to keep
    return true;
  }
  std::filesystem::path copy = unreadable->path;
  // The suffix is the clock's current UTC time to the second, appended to the full file name, so
  // config.json becomes config.json.bad- followed by that stamp.
  copy += format_utc(clock(), ".bad-%Y%m%d-%H%M%S");
  // status follows links, so a parsed file reached through a link has its target's contents
  // copied. copy_options::none makes copy_file fail rather than overwrite an existing copy of the
  // same name.
  if (!unreadable->unread &&
      std::filesystem::status(unreadable->path, ec).type() == std::filesystem::file_type::regular) {
    if (!std::filesystem::copy_file(unreadable->path, copy, std::filesystem::copy_options::none, ec)) return false;
  } else {
    // What was not read (a FIFO, a device, a link to one or to nothing, a huge file) is moved
    // aside whole, and the save then writes a plain file in its place.
    if (std::filesystem::exists(std::filesystem::symlink_status(copy, ec))) return false;
    // The existence check above keeps an older copy of the same name from being replaced by this
    // rename.
    std::filesystem::rename(unreadable->path, copy, ec);
    if (ec) return false;
  }
  // Recording the copy is what makes later calls return true at once.
  unreadable->copy = copy;
  return true;
}

Config load_config(const std::filesystem::path& path, std::optional<UnreadableFile>& unreadable) {
  // Cleared first, so a report from an earlier call never survives a successful load.
  unreadable.reset();
  std::error_code ec;
  // Only a real not_found counts as missing. A dangling link falls through to read_file, so it is
  // reported rather than replaced by a file of defaults.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
    Config defaults = default_config();
    (void)save_config(path, defaults);
    // The save's result is dropped: the defaults are used for this run even when the new file
    // could not be written.
    return defaults;
  }
  auto bytes = read_file(path, CONFIG_FILE_MAX_BYTES);
  if (!bytes) {
    // unread is set only here, where nothing was read, so copy_unreadable_aside_once moves this
    // file instead of copying it.
    unreadable = UnreadableFile{path, bytes.error(), {}, true};
    return default_config();
  }
  auto config = parse_config(*bytes);
  if (!config) {
    // A file that was read but did not parse keeps unread false, so it is copied aside and the
    // original stays in place until the save writes over it.
    unreadable = UnreadableFile{path, config.error().text(), {}};
    return default_config();
  }
  return *config;
}

// For callers that need no report; a bad file still yields the defaults.
Config load_config(const std::filesystem::path& path) {
  std::optional<UnreadableFile> unreadable;
  return load_config(path, unreadable);
}

std::expected<void, std::string> save_config(const std::filesystem::path& path, const Config& config) {
  return save_state_file(path, config_to_json(config));
}

}  // namespace hm
