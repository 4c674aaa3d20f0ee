/*
 * Shows a file dialog on a detached worker thread, which sends the dialog's answer through a
 * channel; the task keeps only the purpose and the receiving end, for polling.
 */
#include "app/file_dialog_task.hpp"

#include "core/threads.hpp"

namespace hm {

FileDialogTask::FileDialogTask(FileDialogPurpose purpose, std::shared_ptr<FileDialogs> dialogs,
                               FileDialogRequest request)
    : purpose_(purpose) {
  auto [sender, receiver] = make_channel<FileDialogOutcome>();
  outcome_ = std::move(receiver);
  // The dialogs handle, the request and the sender are moved into the thread's call.
  start_detached_thread(
      "file dialog",
      [](std::shared_ptr<FileDialogs> dialogs, FileDialogRequest request, Sender<FileDialogOutcome> sender) {
        (void)sender.send(dialogs->show(request));
      },
      std::move(dialogs), std::move(request), std::move(sender));
}

}  // namespace hm
