#pragma once
// The file dialogs of the "Blocked" and "Watch & Alerts" tabs: each tab opens one dialog at a
// time, and whatever the tab shown, the answer is carried out in the first frame after the
// dialog closed. A cancelled dialog changes nothing.
#include <optional>

#include "app/file_dialog_task.hpp"
#include "app/firewall_app.hpp"

namespace hm {

// Opens the dialog for `purpose` into `slot`, unless a dialog of that tab is open already.
void open_file_dialog(FirewallApp& app, std::optional<FileDialogTask>& slot, FileDialogPurpose purpose);

// Carries out the answers of the tabs' dialogs that closed since the last frame: the export
// written, the chosen file read for import, or the chosen program or folder added as a
// watch entry (BlockAll from the "Blocked" tab, Watch from the "Watch & Alerts" tab) and
// enforced at once.
void take_file_dialog_answers(FirewallApp& app);

}  // namespace hm
