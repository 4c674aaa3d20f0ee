/*
 * Supplies the fixed English texts the Windows build shows: labels and messages for starting at
 * logon through a scheduled task, the program's tagline, the Explorer hint, the allowlist warning
 * with the system programs it approves, the filter-engine texts and the application-rule texts.
 * Strings containing "{}" carry a slot for a value.
 */
#include "platform/system_texts.hpp"

namespace hm {

// The braces fill SystemTexts and its nested records by position, so each string lands in the
// field at its place; moving, adding or dropping one shifts every later string into a different
// field. The four approved programs are named by fixed full paths under C:\Windows\System32.
SystemTexts windows_system_texts() {
  return {
      {
          "Start with Windows",
          "Registers a scheduled task on logon with HIGHEST runlevel so the exe can auto-elevate silently. "
          "Removes the task when the toggle is turned off.",
          "Scheduled logon task created",
          "Scheduled logon task removed",
          "schtasks install failed: {}",
          "schtasks remove failed: {}",
          "schtasks failed to launch: {}",
          "schtasks /Create returned code {}",
          "schtasks /Delete returned code {}",
      },
      "Country, ISP and app firewall for Windows.",
      "Click to open in Explorer",
      "Allowlist mode blocks every outbound connection except for the apps you approve. The following apps will "
      "be auto-approved so Windows itself keeps working (DNS, authentication, services):",
      // Name resolution, sign-in, service control.
      {"C:\\Windows\\System32\\svchost.exe", "C:\\Windows\\System32\\lsass.exe", "C:\\Windows\\System32\\wininit.exe",
       "C:\\Windows\\System32\\services.exe"},
      {
          "· {} WFP filters",
          "WFP",
          "Clear WFP",
          "Remove every WFP filter without touching the blocklist.",
          "Temporarily remove all WFP filters without discarding the blocklist.",
          "Push the current blocklist to the WFP engine.",
          "This removes every country, ASN, app, and allowed-app entry. Dynamic WFP filters will be dropped on the "
          "next apply. Undo is available for 6 s after you confirm.",
          "Found {} persistent WFP filter(s) owned by Harrowmark from a previous run.",
          "waiting for the filtering engine",
      },
      {
          "exe",
          "Add exe…",
          "Block an exe from all outbound traffic (installs as a Watch entry with policy BlockAll).",
          "Block every exe inside a folder (installs as a Watch entry with policy BlockAll).",
          "Add an exe as a Watch entry (observed; snapshot-based).",
          "Add this exe to the watch list (observed; snapshot-based).",
          "No app rules yet. Click Add exe or Add folder, or create a Watch entry.",
          "No watch entries. Add an exe or folder above.",
          {"exe", "exe"},
      },
  };
}

}  // namespace hm
