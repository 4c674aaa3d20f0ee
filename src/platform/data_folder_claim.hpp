#pragma once
// One running program per data folder: two would each keep the rules in memory and write them
// over each other's. The first start claims the folder for as long as its process lives; a later
// start on the same folder asks the running one to bring its window forward and ends.
//
// Linux: an flock on the data folder itself, which the kernel lets go with the process however
// it ends (a killed program leaves nothing that stops the next start), and a Unix socket
// "show-window.sock" in the folder, answered only for the same user. Windows: "instance.lock"
// in the folder, held open without write sharing and deleted when closed, naming the process and
// a hidden window of its own ("HarrowmarkInstance"), which the later start asks.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace hm {

// How long a later start waits for the running program to answer, or to be ready to.
inline constexpr std::chrono::milliseconds CLAIM_ANSWER_WAIT{5000};

// The claim; the folder is free again once it is destroyed (or the process ends).
class DataFolderClaim {
 public:
  virtual ~DataFolderClaim() = default;
};

// Why a start found the folder taken.
struct ClaimRefused {
  bool window_shown = false;  // the running program was asked to show its window and will
  std::string reason;         // else why it could not be asked
};

// Claims `folder` for this process. From then on `show_window` runs, on a thread of the claim's
// own, each time another start on the folder asks for the window. Where the system cannot lock
// the folder at all (it cannot be opened, or its file system has no locks), the claim holds
// nothing and the start goes on: a folder the program cannot read is none it writes in either.
std::expected<std::unique_ptr<DataFolderClaim>, ClaimRefused> claim_data_folder(
    const std::filesystem::path& folder, std::function<void()> show_window,
    std::chrono::milliseconds answer_wait = CLAIM_ANSWER_WAIT);

// Tells the user, outside any window of the program, why this start ended: a message box on
// Windows (it waits until closed), a desktop notification on Linux.
void tell_start_refused(const std::string& title, const std::string& text);

}  // namespace hm
