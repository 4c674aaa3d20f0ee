#include "platform/system_texts.hpp"

namespace hm {

SystemTexts windows_system_texts() {
  return {
      "Registers a scheduled task on logon with HIGHEST runlevel so the exe can auto-elevate silently. "
      "Removes the task when the toggle is turned off.",
      "Country, ISP and app firewall for Windows.",
      "Click to open in Explorer",
      "Allowlist mode blocks every outbound connection except for the apps you approve. The following apps will "
      "be auto-approved so Windows itself keeps working (DNS, authentication, services):",
      // Name resolution, sign-in, service control.
      {"C:\\Windows\\System32\\svchost.exe", "C:\\Windows\\System32\\lsass.exe", "C:\\Windows\\System32\\wininit.exe",
       "C:\\Windows\\System32\\services.exe"},
  };
}

}  // namespace hm
