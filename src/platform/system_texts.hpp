#pragma once
// Texts that state a fact about the operating system the program runs on, and the system
// programs that allowlist mode approves so the system keeps working. Each system has its own;
// the portable code shows whichever it is handed.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_dialogs.hpp"

namespace hm {

// How the window names the system's filtering engine and the filters in it.
struct FilterEngineTexts {
  std::string filter_count;        // the top bar's count; "{}" stands for the number
  std::string status_prefix;       // of the status texts "{prefix}: paused", ": resuming", ...
  std::string clear_button;        // the toolbar's button that removes every filter
  std::string clear_hover;         // its hover text
  std::string pause_hover;         // hover text of "Pause blocking" and "Resume"
  std::string apply_hover;         // hover text of "Apply now (pending)"
  std::string clear_all_note;      // what the "Clear every rule?" window says it does
  std::string leftover_found;      // the leftover-rules window's first line; "{}" is the count
  std::string waiting;             // the status text while a change waits for another's transaction
};

// How the window names a program file, in the rule lists and their buttons.
struct ProgramFileTexts {
  std::string badge;               // the kind badge of a program's rule (beside "folder")
  std::string add_button;          // the button that picks one in a file dialog
  std::string block_hover;         // hover text of that button on the "Blocked" tab
  std::string block_folder_hover;  // hover text of "Add folder…" there
  std::string watch_hover;         // hover text of the button on the "Watch & Alerts" tab
  std::string watch_row_hover;     // hover text of a process row's "Watch"
  std::string no_app_rules;        // the "Blocked" tab without application rules
  std::string no_watch_entries;    // the watch list when empty
  FileTypeFilter dialog_filter;    // the file dialog's one filter
};

// How the window names the task that starts the program at logon, and how a change of it went.
struct LogonTaskTexts {
  std::string setting;          // the Settings checkbox
  std::string setting_hover;    // its hover text
  std::string created;          // the status texts of a change that succeeded
  std::string removed;
  std::string create_failed;    // and of one that failed; "{}" stands for why
  std::string remove_failed;
  std::string not_started;      // why: the scheduler could not be run; "{}" is the system's text
  std::string create_returned;  // why: the scheduler reported a failure; "{}" is its code
  std::string remove_returned;
};

struct SystemTexts {
  LogonTaskTexts logon_task;
  std::string about_tagline;         // the About window's one-line description
  std::string open_folder_hover;     // hover text of a folder link
  std::string allowlist_intro;       // the allowlist confirmation's first paragraph
  // Programs approved with allowlist mode, as the connection monitor names them.
  std::vector<std::string> allowlist_programs;
  FilterEngineTexts filters;
  ProgramFileTexts programs;
};

// The Windows texts and its fixed list of system services.
SystemTexts windows_system_texts();

// The texts of the system this build runs on; the allowlist's programs are those of them
// installed under `root`.
SystemTexts system_texts(const std::filesystem::path& root = "/");

}  // namespace hm
