#pragma once
// What the window remembers between frames beyond the shared state: the open dialogs, the
// change toast, and the view state of each tab. Plain data, owned by the application object.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/asn_rules.hpp"
#include "config/blocklist.hpp"
#include "core/mono_clock.hpp"

namespace hm {

struct ChangeToast {
  std::string text;
  MonoTime shown_at;
};

// The open "Block app (no internet)" window.
struct BlockAppDialog {
  std::string exe_path;  // as chosen, not trimmed
  std::string country_input;
  std::string asn_input;
  std::vector<std::string> exception_countries;
  std::vector<std::uint32_t> exception_asns;
};

// A blocklist file chosen with "Import…" and parsed, waiting for the "Import blocklist" window.
struct PendingImport {
  std::filesystem::path path;
  Blocklist blocklist;
};

struct ConnectionsView {
  std::string search_text;
  bool show_closing = false;
};

struct ProcessesView {};
struct BlockedView {};
struct IspsView {
  std::string asn_text;  // the "Add ASN" field
  AsnPrefixCounts prefix_counts;
};
struct LogView {};
struct WatchAlertsView {};

}  // namespace hm
