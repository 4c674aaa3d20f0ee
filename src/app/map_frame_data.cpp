/*
 * Gathers, once per frame, what the world map draws: a snapshot of the rules, traffic per country,
 * marker flags per country, and the focused process's countries and pulse. gather_map_frame fills
 * MapFrameData first; the hover text and both cards read from it later in the frame. The focus,
 * where a pinned process wins over a hovered one, lives in the application so its pulse starts
 * when it changes, and its countries are cached by executable and connection generation. Codes are
 * mostly compared ignoring ASCII case, but a country block counts only the exact code.
 */
#include "app/map_frame_data.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "app/display_text.hpp"
#include "app/not_filtering.hpp"
#include "config/path_match.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

// One beat lasts 4/3 s, so the pulse rises and falls 0.75 times a second.
constexpr float FOCUS_BEAT_SECS = 4.0f / 3.0f;
constexpr std::size_t HOVER_PROCESS_NAMES = 3;
constexpr std::size_t CARD_COUNTRY_CODES = 6;

// Whether an executable falls under a watch entry, asked once per distinct path and frame.
// Whether an entry names a folder may take the file system: that is asked once per entry and
// frame, and only when some executable is matched.
class WatchedPaths {
 public:
  // Lowered entry paths let a path equal to an entry, in any case, skip the per-entry matching.
  WatchedPaths(const std::vector<WatchEntry>& entries, const FileSystem& fs) : entries_(entries), fs_(fs) {
    for (const WatchEntry& entry : entries) lower_paths_.insert(ascii_lower(entry.path));
  }

  bool watched(const std::string& exe) {
    if (exe.empty() || entries_.empty()) return false;
    // An empty vector means it has not been filled yet. The fill happens on the first nonempty
    // executable, so the file system is asked once per entry and only when some path is tested.
    if (names_folder_.empty())
      for (const WatchEntry& entry : entries_) names_folder_.push_back(rule_names_folder(entry.kind, entry.path, fs_));
    // try_emplace inserts false only for a path not seen before, and only then is it matched;
    // repeated paths return the stored answer.
    auto [it, fresh] = known_.try_emplace(exe, false);
    if (fresh) {
      const std::string lower = ascii_lower(exe);
      it->second = lower_paths_.contains(lower);
      // Stops at the first entry that matches, and never starts when the exact-path lookup already
      // matched.
      for (std::size_t i = 0; i < entries_.size() && !it->second; ++i)
        it->second = watch_entry_matches(entries_[i], static_cast<bool>(names_folder_[i]), lower);
    }
    return it->second;
  }

 private:
  const std::vector<WatchEntry>& entries_;
  const FileSystem& fs_;
  std::unordered_set<std::string> lower_paths_;
  // Each entry holds 0 or 1, in entry order, and is read as a bool.
  std::vector<char> names_folder_;  // per entry, filled at the first match
  std::unordered_map<std::string, bool> known_;
};

std::optional<std::string> current_focus(const FirewallApp& app) {
  if (app.pinned_exe) return app.pinned_exe;
  return app.hovered_exe;
}

// The pulse restarts whenever the focus process changes.
void track_focus_change(FirewallApp& app, const std::optional<std::string>& focus) {
  if (!focus) {
    app.focus_exe.reset();
    app.focus_since.reset();
    return;
  }
  // A focus unchanged since the last frame keeps focus_since, so the pulse carries on instead of
  // restarting.
  if (app.focus_exe != focus) {
    app.focus_exe = focus;
    app.focus_since = app.platform.mono_clock();
  }
}

bool has_exe(const CountryTraffic& traffic, std::string_view exe) {
  return std::any_of(traffic.exe_paths.begin(), traffic.exe_paths.end(),
                     [&](const std::string& path) { return ascii_iequals(path, exe); });
}

void refresh_focus_countries(FirewallApp& app, const std::string& focus) {
  FocusCountryCache& cache = app.focus_country_cache;
  // The cache is rebuilt only when the focus or the connection generation changes, not on every
  // frame.
  if (cache.valid && cache.exe == focus && cache.generation == app.conn_generation) return;
  cache.valid = true;
  cache.exe = focus;
  cache.generation = app.conn_generation;
  // Codes are stored upper-cased, so "de" and "DE" in the traffic become one entry.
  cache.countries.clear();
  for (const auto& [country, traffic] : app.conn_view->traffic.countries)
    if (has_exe(traffic, focus)) cache.countries.insert(ascii_upper(country));
}

// Countries learned by the finished snapshots of every watch entry that covers the process.
std::set<std::string> snapshot_countries(const FirewallApp& app, const Blocklist& rules, const std::string& focus) {
  std::set<std::string> out;
  const UtcTime now = app.platform.utc_clock();
  for (const WatchEntry& entry : rules.watch) {
    // Skips entries without a snapshot and snapshots still learning; a snapshot with no
    // learning_until counts as finished.
    if (!entry.snapshot || (entry.snapshot->learning_until && *entry.snapshot->learning_until > now)) continue;
    if (!watch_entry_matches(entry, focus, *app.platform.fs)) continue;
    for (const std::string& code : entry.snapshot->countries) out.insert(ascii_upper(code));
  }
  return out;
}

bool app_rule_blocks(const Blocklist& rules, std::string_view exe) {
  const bool listed = std::any_of(rules.blocked_apps.begin(), rules.blocked_apps.end(),
                                  [&](const AppBlock& block) { return ascii_iequals(block.exe_path, exe); });
  return listed || std::any_of(rules.watch.begin(), rules.watch.end(), [&](const WatchEntry& entry) {
           // A watch entry blocks unless its mode is plain Watch, and here it matches only its
           // exact path, not a folder.
           return entry.policy.mode != WatchPolicy::Mode::Watch && ascii_iequals(entry.path, exe);
         });
}

}  // namespace

float focus_pulse(float seconds_since_focus) {
  // From FOCUS_PULSE_SECS on, the brightness rests at 0.6.
  if (seconds_since_focus >= FOCUS_PULSE_SECS) return 0.6f;
  const float beats = seconds_since_focus / FOCUS_BEAT_SECS;
  const float u = beats - std::floor(beats);
  // A triangle wave over each beat, from 0.6 up to 1.0 at mid-beat and back down. At 1.0 s: beats
  // 0.75, u 0.75, 2-1.5 = 0.5, giving 0.8.
  return 0.6f + 0.4f * (u < 0.5f ? 2 * u : 2 - 2 * u);
}

MapFrameData gather_map_frame(FirewallApp& app) {
  MapFrameData frame;
  frame.rules = blocklist_snapshot(*app.settings);
  frame.nothing_filtered = nothing_filtered(app);
  frame.partly_filtered = filters_partly_in_force(app);
  frame.home_country = app.settings->read()->config.home_country;
  // The frame holds its own reference to the view, so the traffic pointer below stays valid if a
  // snapshot replaces app.conn_view during the frame.
  frame.view = app.conn_view;
  const TrafficSummary& summary = frame.view->traffic;
  frame.traffic = &summary.countries;
  frame.max_count = summary.max_count;

  const std::optional<std::string> focus = current_focus(app);
  track_focus_change(app, focus);
  if (focus) {
    frame.focus_exe = focus;
    refresh_focus_countries(app, *focus);
    frame.snapshot_countries = snapshot_countries(app, frame.rules, *focus);
    // track_focus_change has just set focus_since for any present focus, so the dereference has a
    // value.
    const std::chrono::duration<float> since = app.platform.mono_clock() - *app.focus_since;
    frame.focus_pulse = focus_pulse(since.count());
    // Over every spelling of the focus path, the connection counts add up, and the name with the
    // smallest first_name_at wins. A first name at 7 is replaced by one at 2.
    std::size_t first_name_at = 0;
    for (const auto& [path, exe] : summary.exes) {
      if (!ascii_iequals(path, *focus)) continue;
      frame.focus_connections += exe.connections;
      if (!exe.first_process_name.empty() && (frame.focus_process_name.empty() || exe.first_name_at < first_name_at)) {
        frame.focus_process_name = exe.first_process_name;
        first_name_at = exe.first_name_at;
      }
    }
  }

  // A sorted copy lets each country test its ASNs by binary search.
  std::vector<std::uint32_t> blocked_asns = frame.rules.asns;
  std::sort(blocked_asns.begin(), blocked_asns.end());
  // One WatchedPaths serves all countries, so a path seen in several countries is matched once per
  // frame.
  WatchedPaths watch(frame.rules.watch, *app.platform.fs);
  frame.markers.reserve(summary.countries.size());
  for (const auto& [country, traffic] : summary.countries) {
    // operator[] creates flags for every country with traffic, even when all of them stay false.
    MarkerFlags& flags = frame.markers[country];
    flags.focus = focus && has_exe(traffic, *focus);
    flags.isp_block = std::any_of(traffic.asns.begin(), traffic.asns.end(), [&](std::uint32_t asn) {
      return std::binary_search(blocked_asns.begin(), blocked_asns.end(), asn);
    });
    flags.watched = std::any_of(traffic.exe_paths.begin(), traffic.exe_paths.end(),
                                [&](const std::string& exe) { return watch.watched(exe); });
  }
  return frame;
}

const CountryTraffic* traffic_of(const MapFrameData& frame, std::string_view country) {
  // A default-built frame has no traffic map, so it has no country.
  if (!frame.traffic) return nullptr;
  const auto it = frame.traffic->find(std::string(country));
  return it == frame.traffic->end() ? nullptr : &it->second;
}

const MarkerFlags& markers_of(const MapFrameData& frame, std::string_view country) {
  // The shared all-false flags stand in for a country with no entry, so the caller always gets a
  // reference.
  static const MarkerFlags none;
  const auto it = frame.markers.find(country);
  return it == frame.markers.end() ? none : it->second;
}

const std::set<std::string>& focus_countries(const FirewallApp& app, const MapFrameData& frame) {
  static const std::set<std::string> none;
  // The cache can still hold an earlier focus's countries, so without a focus this frame it
  // returns the empty set.
  return frame.focus_exe ? app.focus_country_cache.countries : none;
}

bool country_blocked_exactly(const Blocklist& rules, std::string_view code) {
  return std::find(rules.countries.begin(), rules.countries.end(), code) != rules.countries.end();
}

std::string map_hover_text(const MapFrameData& frame, std::string_view code, std::string_view name) {
  const CountryTraffic* traffic = traffic_of(frame, code);
  // Unlike the card, the hover text counts a rule in any case, so "de" in the rules marks "DE" as
  // blocked.
  const bool blocked_by_rule = std::any_of(frame.rules.countries.begin(), frame.rules.countries.end(),
                                           [&](const std::string& c) { return ascii_iequals(c, code); });
  const std::string suffix =
      blocked_by_rule ? fmt::format("  [{}]", block_text(fmt::format("Blocked by country rule: {}", code),
                                                        frame.nothing_filtered))
                      : std::string();
  // Reads like "Germany (DE)  12 connections", where 0 stands for a country with no traffic.
  std::string text = fmt::format("{} ({})  {} connections{}", name, code, traffic ? traffic->connections : 0, suffix);
  if (traffic && !traffic->process_names.empty()) {
    const auto& names = traffic->process_names;
    const std::size_t shown = std::min(names.size(), HOVER_PROCESS_NAMES);
    text += "  ·  ";
    text += fmt::format("{}", fmt::join(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown), ", "));
    // Five names show the first three followed by ", …".
    if (names.size() > HOVER_PROCESS_NAMES) text += ", …";
  }
  return text;
}

CountryCardValues country_card_values(const FirewallApp& app, const MapFrameData& frame, std::string_view code) {
  CountryCardValues values;
  values.title = fmt::format("{} ({})", country_display_name(*app.world_map, code), code);
  if (const CountryTraffic* traffic = traffic_of(frame, code)) values.connections = traffic->connections;
  // Apps count every spelling of the code; the connection count only the exact one.
  std::unordered_set<std::string_view> apps;
  for (const auto& [country, traffic] : *frame.traffic)
    if (ascii_iequals(country, code)) apps.insert(traffic.process_names.begin(), traffic.process_names.end());
  values.apps = static_cast<std::uint32_t>(apps.size());
  values.blocked = country_blocked_exactly(frame.rules, code);
  return values;
}

std::string focus_countries_text(const std::set<std::string>& countries) {
  if (countries.empty()) return "countries: —";
  // Eight codes show as the first six in sorted order, then "+2".
  if (countries.size() <= CARD_COUNTRY_CODES) return fmt::format("countries: {}", fmt::join(countries, ", "));
  auto sixth = countries.begin();
  std::advance(sixth, CARD_COUNTRY_CODES);
  return fmt::format("countries: {}", fmt::format("{}, +{}", fmt::join(countries.begin(), sixth, ", "),
                                                  countries.size() - CARD_COUNTRY_CODES));
}

ProcessCardValues process_card_values(const FirewallApp& app, const MapFrameData& frame) {
  ProcessCardValues values;
  if (!frame.focus_exe) return values;
  const std::string& exe = *frame.focus_exe;
  values.connections = frame.focus_connections;
  // When no process name is known, the title falls back to the displayed path.
  values.title = frame.focus_process_name.empty() ? path_display_text(exe) : frame.focus_process_name;
  values.countries_text = focus_countries_text(focus_countries(app, frame));
  // The pinned check ignores ASCII case, so a pin made under another spelling still counts.
  values.pinned = app.pinned_exe && ascii_iequals(*app.pinned_exe, exe);
  values.blocked = app_rule_blocks(frame.rules, exe);
  return values;
}

}  // namespace hm
