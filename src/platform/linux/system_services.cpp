/*
 * Binds each platform service to its Linux implementation through one factory function apiece.
 * File system, process launcher, file dialogs, autostart scheduler, HTTPS client and signature
 * verifier come back shared, so several holders can keep them. Connection tables, process info,
 * display list, tray host and notifier come back owned by the single caller.
 */
#include "platform/system_services.hpp"

#include "platform/linux/connection_tables.hpp"
#include "platform/linux/file_system.hpp"
#include "platform/linux/freedesktop_notifier.hpp"
#include "platform/linux/glfw_display_list.hpp"
#include "platform/linux/https_client_curl.hpp"
#include "platform/linux/posix_process_launcher.hpp"
#include "platform/linux/proc_process_info.hpp"
#include "platform/linux/signature_verifier.hpp"
#include "platform/linux/sni_tray_host.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/linux/zenity_file_dialogs.hpp"

namespace hm {

std::shared_ptr<FileSystem> make_system_file_system() { return std::make_shared<LinuxFileSystem>(); }

// The kernel's binary socket dump where it has one; the text lists of /proc/net otherwise.
std::unique_ptr<ConnectionTables> make_system_connection_tables(OwnerWanted owner_wanted) {
  // "/proc" is the root under which socket owners are looked for. "/proc/net" holds the text lists
  // of the process's own network namespace, not those of the calling thread (which
  // <proc>/thread-self/net would give).
  return make_sock_diag_connection_tables("/proc", "/proc/net", std::move(owner_wanted));
}

std::unique_ptr<ProcessInfo> make_system_process_info() { return std::make_unique<ProcProcessInfo>(); }

std::unique_ptr<DisplayList> make_system_display_list() { return std::make_unique<GlfwDisplayList>(); }

std::shared_ptr<ProcessLauncher> make_system_process_launcher() { return make_posix_process_launcher(); }

std::shared_ptr<FileDialogs> make_system_file_dialogs(std::shared_ptr<ProcessLauncher> launcher) {
  // The dialogs keep the shared launcher they are given, so it lives at least as long as they do.
  return std::make_shared<ZenityFileDialogs>(std::move(launcher));
}

std::shared_ptr<LogonTaskScheduler> make_system_logon_task() { return make_xdg_autostart_scheduler(); }

std::shared_ptr<HttpsClient> make_system_https_client() { return make_curl_https_client(); }

std::shared_ptr<SignatureVerifier> make_system_signature_verifier() {
  return std::make_shared<LinuxSignatureVerifier>();
}

std::unique_ptr<TrayHost> make_system_tray_host(int width, int height, std::span<const std::uint8_t> rgba) {
  // The icon's pixels are handed on as given, with its width and height.
  return make_sni_tray_host(width, height, rgba);
}

std::unique_ptr<DesktopNotifier> make_system_notifier() { return make_freedesktop_notifier(); }

}  // namespace hm
