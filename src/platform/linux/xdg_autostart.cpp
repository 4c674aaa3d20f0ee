#include "platform/linux/xdg_autostart.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace hm {

namespace {

constexpr std::string_view NO_AUTOSTART_FOLDER = "no autostart folder: neither XDG_CONFIG_HOME nor HOME is an absolute path";

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// Characters that make an argument need double quotes.
bool is_reserved(char c) { return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos; }

// The quoting rule: inside double quotes, '"', '`', '$' and '\' take a backslash.
std::string quote_argument(std::string_view argument) {
  bool needs_quotes = argument.empty();
  for (char c : argument) needs_quotes = needs_quotes || is_reserved(c);
  std::string out;
  if (needs_quotes) out += '"';
  for (char c : argument) {
    if (needs_quotes && std::string_view("\"`$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
    if (c == '%') out += '%';  // a lone "%" would start a field code
  }
  if (needs_quotes) out += '"';
  return out;
}

// The escapes of a string value of the key file, applied after the quoting rule.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<void, std::string> check_writable(std::string_view text) {
  if (utf8_lossy(text) != text) return std::unexpected("not UTF-8, so not writable in a desktop entry: " + utf8_lossy(text));
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
      return std::unexpected("holds a control character, so not writable in a desktop entry: " + utf8_lossy(text));
  return {};
}

std::string desktop_entry(const LogonTask& task, const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + escape_string_value(task.name) + "\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

std::optional<std::filesystem::path> xdg_autostart_dir() {
  if (auto config_home = absolute_env("XDG_CONFIG_HOME")) return *config_home / "autostart";
  if (auto home = absolute_env("HOME")) return *home / ".config" / "autostart";
  return std::nullopt;
}

std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& executable,
                                                           const std::vector<std::string>& arguments) {
  if (auto ok = check_writable(executable.native()); !ok) return std::unexpected(ok.error());
  std::string command = quote_argument(executable.native());
  for (const std::string& argument : arguments) {
    if (auto ok = check_writable(argument); !ok) return std::unexpected(ok.error());
    command += " " + quote_argument(argument);
  }
  return escape_string_value(command);
}

XdgAutostartScheduler::XdgAutostartScheduler(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

std::optional<std::filesystem::path> XdgAutostartScheduler::entry_path(std::string_view name) const {
  if (!folder_) return std::nullopt;
  return *folder_ / (ascii_lower(name) + ".desktop");
}

LogonTaskOutcome XdgAutostartScheduler::create(const LogonTask& task) {
  const auto path = entry_path(task.name);
  if (!path) return std::unexpected(std::string(NO_AUTOSTART_FOLDER));
  auto exec = desktop_exec_value(task.executable, task.arguments);
  if (!exec) return std::unexpected(exec.error());
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(path->parent_path().string() + ": " + error.message());
  if (auto written = write_file_atomic(*path, desktop_entry(task, *exec)); !written)
    return std::unexpected(path->string() + ": " + written.error());
  return 0;
}

LogonTaskOutcome XdgAutostartScheduler::remove(std::string_view name) {
  const auto path = entry_path(name);
  if (!path) return std::unexpected(std::string(NO_AUTOSTART_FOLDER));
  std::error_code error;
  const bool removed = std::filesystem::remove(*path, error);
  if (error) return std::unexpected(path->string() + ": " + error.message());
  return removed ? 0 : 1;
}

std::shared_ptr<LogonTaskScheduler> make_xdg_autostart_scheduler() {
  return std::make_shared<XdgAutostartScheduler>(xdg_autostart_dir());
}

}  // namespace hm
