#include "platform/system_texts.hpp"

#include <set>
#include <system_error>

#include "core/utf8.hpp"

namespace hm {

namespace {

// What a Linux desktop needs on the network once outbound traffic is blocked: name resolution,
// the network manager and its DHCP and Wi-Fi helpers, time sync, and the package manager's
// downloaders. Where a distribution keeps a program in either of two places, both are listed.
constexpr const char* SYSTEM_PROGRAMS[] = {
    "/usr/lib/systemd/systemd-resolved", "/lib/systemd/systemd-resolved", "/usr/sbin/dnsmasq",
    "/usr/sbin/NetworkManager",          "/usr/sbin/dhclient",            "/sbin/dhclient",
    "/usr/sbin/dhcpcd",                  "/usr/sbin/wpa_supplicant",      "/sbin/wpa_supplicant",
    "/usr/lib/systemd/systemd-timesyncd", "/lib/systemd/systemd-timesyncd", "/usr/sbin/chronyd",
    "/usr/sbin/ntpd",                    "/usr/lib/apt/methods/http",     "/usr/lib/apt/methods/https",
    "/usr/libexec/packagekitd",          "/usr/lib/packagekit/packagekitd",
};

// The installed ones, each by the real path the connection monitor reports for its process
// (links resolved), once.
std::vector<std::string> installed_system_programs(const std::filesystem::path& root) {
  std::vector<std::string> found;
  std::set<std::filesystem::path> seen;
  for (const char* program : SYSTEM_PROGRAMS) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::canonical(root / std::filesystem::path(program).relative_path(), error);
    if (error || !std::filesystem::is_regular_file(path, error) || !seen.insert(path).second) continue;
    found.push_back(utf8_lossy(path.string()));
  }
  return found;
}

}  // namespace

SystemTexts system_texts(const std::filesystem::path& root) {
  return {
      {
          "Start at login",
          "Adds an autostart entry to your desktop session (~/.config/autostart), so the program starts hidden, "
          "without extra rights, when you log in. Removes the entry when the toggle is turned off.",
          "Autostart entry created",
          "Autostart entry removed",
          "Autostart entry failed: {}",
          "Autostart entry removal failed: {}",
          // No tool is run: the text is the step that failed, with the system's reason.
          "{}",
          "returned code {}",
          "returned code {}",
      },
      "Country, ISP and app firewall.",
      "Click to open in the file manager",
      "Allowlist mode blocks every outbound connection except for the apps you approve. The following programs "
      "found on this system will be auto-approved so the desktop keeps working (name resolution, network "
      "manager, time sync, package manager):",
      installed_system_programs(root),
      {
          "· {} filters",
          "Firewall",
          "Clear filters",
          "Remove every filter of the firewall without touching the blocklist.",
          "Temporarily remove all firewall filters without discarding the blocklist.",
          "Push the current blocklist to the firewall.",
          "This removes every country, ASN, app, and allowed-app entry. Dynamic firewall filters will be dropped on "
          "the next apply. Undo is available for 6 s after you confirm.",
          "Found {} persistent firewall filter(s) owned by Harrowmark from a previous run.",
          "waiting for the engine service",
      },
      {
          "program",
          "Add program…",
          "Block a program from all outbound traffic (installs as a Watch entry with policy BlockAll).",
          "Block every program inside a folder (installs as a Watch entry with policy BlockAll).",
          "Add a program as a Watch entry (observed; snapshot-based).",
          "Add this program to the watch list (observed; snapshot-based).",
          "No app rules yet. Click Add program or Add folder, or create a Watch entry.",
          "No watch entries. Add a program or folder above.",
          // Programs here carry no extension: the dialog lists every file, and says so.
          {"All files", ""},
      },
  };
}

}  // namespace hm
