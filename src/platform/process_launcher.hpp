#pragma once
// Starting other programs: by an argument vector, never through a shell, so no argument can
// change what runs.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

// How a program that was waited for ended.
struct ProgramRun {
  int exit_code = 0;
  std::string standard_output;
};

// Safe to use from several threads at once.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts `program` with `args` and returns at once; the child is cleaned up when it ends.
  // `program` is an absolute path, or a name found on the program search path (looked up
  // once, then the found path is used). The error is a display text.
  virtual std::expected<void, std::string> start(std::string_view program, const std::vector<std::string>& args) = 0;

  // How a program started without waiting ended: its exit code, or an error text when a signal
  // ended it.
  using Ended = std::function<void(std::expected<int, std::string>)>;
  // As `start`; once the program has ended, `ended` is called with how, on a thread of the
  // launcher's own.
  virtual std::expected<void, std::string> start_watched(std::string_view program,
                                                         const std::vector<std::string>& args, Ended ended) = 0;

  // Runs `program` to its end and gives its exit code and everything it wrote to its standard
  // output. Blocks for as long as the program runs (a dialog, for instance): never call it on
  // the GUI thread. A program ended by a signal is an error.
  virtual std::expected<ProgramRun, std::string> run(std::string_view program, const std::vector<std::string>& args) = 0;
};

// Why an opener that was started could not open what it was given, reported later from another
// thread where the system's opener tells (on Linux: xdg-open found no program for it).
using OpenFailed = std::function<void(std::string why)>;

// Shows `folder` (an absolute path) in the desktop's file manager without waiting for it. The
// error is a failure to start the opener.
std::expected<void, std::string> open_folder(ProcessLauncher& launcher, const std::filesystem::path& folder,
                                             OpenFailed failed = {});

// Opens `url` with the desktop's handler for it (the web browser) without waiting.
std::expected<void, std::string> open_url(ProcessLauncher& launcher, const std::string& url, OpenFailed failed = {});

}  // namespace hm
