/*
 * Connects each platform-neutral factory for system services to its Windows implementation. Each
 * function builds a fresh object and returns it as the shared or unique pointer the factory's
 * declaration asks for. Some construct the Windows class directly; others call that class's own
 * make_ function. None keeps state between calls, so callers own what they receive and may call a
 * factory more than once.
 */
#include "platform/system_services.hpp"

#include "platform/windows/authenticode_verifier.hpp"
#include "platform/windows/balloon_notifier.hpp"
#include "platform/windows/common_item_dialogs.hpp"
#include "platform/windows/file_system.hpp"
#include "platform/windows/ip_helper_connection_tables.hpp"
#include "platform/windows/schtasks_scheduler.hpp"
#include "platform/windows/shell_tray_host.hpp"
#include "platform/windows/windows_display_list.hpp"
#include "platform/windows/windows_process_info.hpp"
#include "platform/windows/windows_process_launcher.hpp"
#include "platform/windows/winhttp_https_client.hpp"

namespace hm {

std::shared_ptr<FileSystem> make_system_file_system() { return std::make_shared<WindowsFileSystem>(); }

// IP Helper's tables carry each socket's owning process, so every owner comes at no extra cost.
std::unique_ptr<ConnectionTables> make_system_connection_tables(OwnerWanted) {
  // The OwnerWanted argument is ignored: the same tables object is returned whatever the caller
  // asks for.
  return std::make_unique<IpHelperConnectionTables>();
}

std::unique_ptr<ProcessInfo> make_system_process_info() { return std::make_unique<WindowsProcessInfo>(); }

std::unique_ptr<DisplayList> make_system_display_list() { return std::make_unique<WindowsDisplayList>(); }

// The launcher comes from the Windows launcher's own factory, shared so several users can hold it.
std::shared_ptr<ProcessLauncher> make_system_process_launcher() { return make_windows_process_launcher(); }

// The shell's own dialogs open no program, so they need no launcher.
std::shared_ptr<FileDialogs> make_system_file_dialogs(std::shared_ptr<ProcessLauncher>) {
  // The launcher argument is ignored.
  return std::make_shared<CommonItemDialogs>();
}

// The logon task is scheduled through the schtasks-based scheduler.
std::shared_ptr<LogonTaskScheduler> make_system_logon_task() { return make_schtasks_scheduler(); }

// HTTPS requests go through the WinHTTP-based client.
std::shared_ptr<HttpsClient> make_system_https_client() { return make_winhttp_https_client(); }

std::shared_ptr<SignatureVerifier> make_system_signature_verifier() {
  return std::make_shared<AuthenticodeVerifier>();
}

std::unique_ptr<TrayHost> make_system_tray_host(int width, int height, std::span<const std::uint8_t> rgba) {
  // The tray host is built over the process-wide system shell calls object, which outlives every
  // host.
  return make_shell_tray_host(width, height, rgba);
}

// Desktop notifications are shown as notification-area balloons.
std::unique_ptr<DesktopNotifier> make_system_notifier() { return make_balloon_notifier(); }

}  // namespace hm
