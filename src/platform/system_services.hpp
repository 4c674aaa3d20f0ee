#pragma once
// The services of the system this build runs on, made for the composition root: the one place
// that knows which implementation stands behind each platform interface. Each system's build
// defines these functions once.
#include <cstdint>
#include <memory>
#include <span>

#include "platform/connection_table.hpp"
#include "platform/desktop_notifier.hpp"
#include "platform/display_list.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/file_system.hpp"
#include "platform/https_client.hpp"
#include "platform/logon_task.hpp"
#include "platform/process_info.hpp"
#include "platform/process_launcher.hpp"
#include "platform/signature_verifier.hpp"
#include "platform/tray_host.hpp"

namespace hm {

std::shared_ptr<FileSystem> make_system_file_system();
std::unique_ptr<ConnectionTables> make_system_connection_tables(OwnerWanted owner_wanted);
std::unique_ptr<ProcessInfo> make_system_process_info();
std::unique_ptr<DisplayList> make_system_display_list();
std::shared_ptr<ProcessLauncher> make_system_process_launcher();
std::shared_ptr<FileDialogs> make_system_file_dialogs(std::shared_ptr<ProcessLauncher> launcher);
std::shared_ptr<LogonTaskScheduler> make_system_logon_task();
std::shared_ptr<HttpsClient> make_system_https_client();
std::shared_ptr<SignatureVerifier> make_system_signature_verifier();
// The notification-area icon drawn from an RGBA image of width x height pixels.
std::unique_ptr<TrayHost> make_system_tray_host(int width, int height, std::span<const std::uint8_t> rgba);
// Desktop notices (alerts and the scheduler's notes).
std::unique_ptr<DesktopNotifier> make_system_notifier();

}  // namespace hm
