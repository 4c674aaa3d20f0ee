#pragma once
// A private session bus with the desktop stand-in (tests/desktop/desktop_standin.py) serving on
// it, for the tests of the program's desktop services. The bus becomes this process's session
// bus while the object lives, so nothing ever reaches the bus of a real desktop.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"
#include "platform/files.hpp"
#include "core/json_reader.hpp"
#include "platform/linux/posix_process_launcher.hpp"

extern char** environ;

namespace hm::test {

// Debian's own interpreter: it has the D-Bus module, whatever python3 comes first on PATH.
inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";
inline constexpr auto BUS_WAIT = std::chrono::seconds(20);

inline std::string standin_script() { return HM_SOURCE_DIR "/tests/desktop/desktop_standin.py"; }

// The member `key` of a JSON object; null when absent.
inline const JsonValue& member(const JsonValue& object, std::string_view key) {
  static const JsonValue null;
  for (const auto& [name, value] : object.members)
    if (name == key) return value;
  return null;
}

inline std::optional<JsonValue> parse_json(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_any();
  if (!value) return std::nullopt;
  return *value;
}

struct StandInOptions {
  bool watcher = true;
  bool notifications = true;
  bool plain_text = false;
};

class DesktopBus {
 public:
  explicit DesktopBus(StandInOptions options = {}) {
    if (const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS")) outer_address_ = address;
    // Until the private bus is up, no bus at all.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"dbus-run-session",
                                     "--config-file=" HM_SOURCE_DIR "/tests/desktop/session-bus.conf",
                                     "--",
                                     SYSTEM_PYTHON,
                                     standin_script(),
                                     "serve",
                                     "--end-with-stdin",
                                     "--log=" + log_.string(),
                                     "--ready=" + ready_.string()};
    if (!options.watcher) args.push_back("--no-watcher");
    if (!options.notifications) args.push_back("--no-notifications");
    if (options.plain_text) args.push_back("--plain-text");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    stdin_ = input[1];
    if (pid_ > 0) wait_until_ready();
  }

  ~DesktopBus() {
    if (outer_address_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", outer_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Its input closed, the stand-in ends, and the bus with it.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  DesktopBus(const DesktopBus&) = delete;
  DesktopBus& operator=(const DesktopBus&) = delete;

  bool ready() const { return ready_seen_; }

  // Every call the stand-in received so far, in order.
  std::vector<JsonValue> records() const {
    std::vector<JsonValue> out;
    auto text = read_file(log_);
    if (!text) return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
      if (auto value = parse_json(line)) out.push_back(std::move(*value));
    return out;
  }

  // The records of event `event`, waiting until there are at least `count` of them.
  std::vector<JsonValue> wait_for_records(std::string_view event, std::size_t count = 1) const {
    std::vector<JsonValue> found;
    for (auto deadline = std::chrono::steady_clock::now() + BUS_WAIT; std::chrono::steady_clock::now() < deadline;) {
      found.clear();
      for (JsonValue& record : records())
        if (member(record, "event").text == event) found.push_back(std::move(record));
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return found;
  }

  // Acts as the desktop (the stand-in's menu, click, activate and item commands) and gives what
  // it printed.
  std::expected<JsonValue, std::string> desktop(std::vector<std::string> command) const {
    command.insert(command.begin(), standin_script());
    auto run = launcher_.run(SYSTEM_PYTHON, command);
    if (!run) return std::unexpected(run.error());
    if (run->exit_code != 0) return std::unexpected("the stand-in failed with code " + std::to_string(run->exit_code));
    auto value = parse_json(run->standard_output);
    if (!value) return std::unexpected("not JSON: " + run->standard_output);
    return *value;
  }

 private:
  void wait_until_ready() {
    for (auto deadline = std::chrono::steady_clock::now() + BUS_WAIT; std::chrono::steady_clock::now() < deadline;) {
      if (auto text = read_file(ready_)) {
        auto value = parse_json(*text);
        if (!value) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", member(*value, "address").text.c_str(), 1);
        ready_seen_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "calls.jsonl";
  std::filesystem::path ready_ = dir_.path() / "ready.json";
  std::optional<std::string> outer_address_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_seen_ = false;
  mutable PosixProcessLauncher launcher_{"/usr/bin:/bin"};
};

}  // namespace hm::test
