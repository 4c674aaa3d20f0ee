#pragma once
// The logon task of this machine: a desktop entry in the XDG autostart folder, which the
// desktop session starts at every logon. Creating writes the entry whole; deleting removes it.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/logon_task.hpp"

namespace hm {

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when that is unset or not absolute;
// nothing when neither variable gives an absolute folder.
std::optional<std::filesystem::path> xdg_autostart_dir();

// The value of an "Exec=" key that runs `executable` with `arguments`: each argument quoted
// where the Desktop Entry rules ask for it, "%" doubled, then the key file's own escapes.
// Text that is not UTF-8, or holds a control character other than tab, line feed and carriage
// return, cannot be written in a desktop entry: the error says so.
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& executable,
                                                           const std::vector<std::string>& arguments);

class XdgAutostartScheduler final : public LogonTaskScheduler {
 public:
  // `folder`: the autostart folder; none when it could not be found, and every call fails.
  explicit XdgAutostartScheduler(std::optional<std::filesystem::path> folder);

  // Writes "{name in lower case}.desktop"; its folder is made when missing.
  LogonTaskOutcome create(const LogonTask& task) override;
  // A missing entry is exit code 1, as the Task Scheduler reports a missing task.
  LogonTaskOutcome remove(std::string_view name) override;

  std::optional<std::filesystem::path> entry_path(std::string_view name) const;

 private:
  std::optional<std::filesystem::path> folder_;
};

std::shared_ptr<LogonTaskScheduler> make_xdg_autostart_scheduler();

}  // namespace hm
