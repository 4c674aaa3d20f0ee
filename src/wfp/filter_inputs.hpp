#pragma once
// What the WFP worker keeps besides the rule set and builds the filters from: the alert blocks
// and the application lists derived on the GUI thread.
#include <map>
#include <string>
#include <vector>

#include "core/ip_addr.hpp"

namespace hm {

// Block one executable towards one address.
struct AlertBlock {
  std::string exe_path;
  IpAddr remote;
  bool operator==(const AlertBlock&) const = default;
};

// A destination recorded in a frozen watch entry's snapshot, permitted to one executable.
struct SnapshotPermit {
  std::string exe_path;
  IpAddr remote;
  bool operator==(const SnapshotPermit&) const = default;
};

// Executable lists that only the GUI thread can derive (publishers, frozen watch entries, folder
// walks), handed to the worker whole.
struct AppLists {
  std::vector<std::string> trusted_publisher_apps;  // sorted by bytes, no exact repeats
  std::vector<std::string> blocked_publisher_apps;  // likewise
  std::vector<std::string> frozen_watch_apps;       // each path once, ASCII case ignored
  std::vector<SnapshotPermit> snapshot_permits;     // each pair once
  std::map<std::string, std::vector<std::string>> folder_members;  // folder key -> executables under it
  bool operator==(const AppLists&) const = default;
};

}  // namespace hm
