#pragma once
// Texts that state a fact about the operating system the program runs on, and the system
// programs that allowlist mode approves so the system keeps working. Each system has its own;
// the portable code shows whichever it is handed.
#include <filesystem>
#include <string>
#include <vector>

namespace hm {

struct SystemTexts {
  std::string start_at_logon_hover;  // hover text of the "Start with Windows" setting
  std::string about_tagline;         // the About window's one-line description
  std::string open_folder_hover;     // hover text of a folder link
  std::string allowlist_intro;       // the allowlist confirmation's first paragraph
  // Programs approved with allowlist mode, as the connection monitor names them.
  std::vector<std::string> allowlist_programs;
};

// The Windows texts and its fixed list of system services.
SystemTexts windows_system_texts();

// The texts of the system this build runs on; the allowlist's programs are those of them
// installed under `root`.
SystemTexts system_texts(const std::filesystem::path& root = "/");

}  // namespace hm
