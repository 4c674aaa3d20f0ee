#pragma once
// A program launcher that starts nothing and records each start: the program, then its
// arguments. A program started watched ends when the test says how.
#include <optional>
#include <string>
#include <vector>

#include "platform/process_launcher.hpp"
#ifdef _WIN32
#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_process_launcher.hpp"
#endif

namespace hm::test {

// The program that opens folders and web addresses with the desktop's choice.
inline std::string system_opener() {
#ifdef _WIN32
  return from_wide(system_explorer_path());
#else
  return "xdg-open";
#endif
}

class RecordingLauncher final : public ProcessLauncher {
 public:
  std::vector<std::vector<std::string>> started;
  // Set: every start fails with it (nothing is recorded).
  std::optional<std::string> start_error;

  std::expected<void, std::string> start(std::string_view program, const std::vector<std::string>& args) override {
    if (start_error) return std::unexpected(*start_error);
    std::vector<std::string> call{std::string(program)};
    call.insert(call.end(), args.begin(), args.end());
    started.push_back(std::move(call));
    return {};
  }
  std::expected<void, std::string> start_watched(std::string_view program, const std::vector<std::string>& args,
                                                 Ended ended) override {
    auto started_now = start(program, args);
    if (started_now) running.push_back(std::move(ended));
    return started_now;
  }
  // Ends every program started watched and still running, each with `code`.
  void end_all(std::expected<int, std::string> code) {
    std::vector<Ended> ending = std::move(running);
    running.clear();
    for (Ended& ended : ending)
      if (ended) ended(code);
  }
  std::vector<Ended> running;
  std::expected<ProgramRun, std::string> run(std::string_view, const std::vector<std::string>&) override {
    return std::unexpected("not used");
  }
};

}  // namespace hm::test
