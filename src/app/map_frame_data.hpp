#pragma once
// What the world map paints from in one frame: the traffic per country, copies of the rules,
// the focus process with its countries, and the texts of the hover line and the two cards.
// Gathered once per frame from the application object, then dropped.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/firewall_app.hpp"

namespace hm {

// The focus pulse runs this long after the focus changes, then rests.
inline constexpr float FOCUS_PULSE_SECS = 4.0f;

struct MapFrameData {
  ConnectionViewPtr view;  // the table the traffic was summed from, held for the frame
  // The traffic per country text exactly as the connections hold it, and this frame's marker
  // flags under the same texts.
  const std::unordered_map<std::string, CountryTraffic>* traffic = nullptr;
  std::unordered_map<std::string_view, MarkerFlags> markers;
  std::uint32_t max_count = 1;
  Blocklist rules;
  bool nothing_filtered = false;  // the engine filters nothing now: texts of a block say so
  bool partly_filtered = false;   // ... or only some of what it should
  std::string home_country;
  std::optional<std::string> focus_exe;
  std::uint32_t focus_connections = 0;       // live connections of the focus process
  std::string focus_process_name;            // the first non-empty name among them
  std::set<std::string> snapshot_countries;  // upper case
  float focus_pulse = 0;                     // 0.6..1 while a focus process exists
};

// Gathers the frame's data; the traffic summary comes with the connection table. Also keeps the focus process's bookkeeping on the application
// object: when the focus changed (`focus_exe`, `focus_since`) and its countries
// (`focus_country_cache`, rebuilt only when the process or the connection table changed).
MapFrameData gather_map_frame(FirewallApp& app);

// The traffic of a country text (exact), or null.
const CountryTraffic* traffic_of(const MapFrameData& frame, std::string_view country);
// The marker flags of a country text with traffic (exact).
const MarkerFlags& markers_of(const MapFrameData& frame, std::string_view country);

// The countries of the focus process's connections, upper case; empty without a focus.
const std::set<std::string>& focus_countries(const FirewallApp& app, const MapFrameData& frame);

// 0.6 + 0.4 · triangle wave, three beats over the first 4 s after the focus changed, then 0.6.
float focus_pulse(float seconds_since_focus);

// "{name} ({code})  {n} connections", the blocked-by-rule part (noting that nothing is
// filtered, when so) and up to three process names.
std::string map_hover_text(const MapFrameData& frame, std::string_view code, std::string_view name);

// True when a country of the rule set equals the code exactly (the fill and the buttons).
bool country_blocked_exactly(const Blocklist& rules, std::string_view code);

struct CountryCardValues {
  std::string title;  // "{name} ({code})"
  std::uint32_t apps = 0;
  std::uint32_t connections = 0;
  bool blocked = false;
};
CountryCardValues country_card_values(const FirewallApp& app, const MapFrameData& frame, std::string_view code);

struct ProcessCardValues {
  std::string title;
  std::uint32_t connections = 0;
  std::string countries_text;  // "countries: …"
  bool pinned = false;
  bool blocked = false;
};
ProcessCardValues process_card_values(const FirewallApp& app, const MapFrameData& frame);

// "countries: —", "countries: A, B" or, past six, "countries: A, …, F, +n".
std::string focus_countries_text(const std::set<std::string>& countries);

}  // namespace hm
