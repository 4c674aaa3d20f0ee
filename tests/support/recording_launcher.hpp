#pragma once
// A program launcher that starts nothing and records each start: the program, then its
// arguments.
#include <string>
#include <vector>

#include "platform/process_launcher.hpp"

namespace hm::test {

// The program that opens folders and web addresses with the desktop's choice.
#ifdef _WIN32
inline constexpr const char* kSystemOpener = "explorer";
#else
inline constexpr const char* kSystemOpener = "xdg-open";
#endif

class RecordingLauncher final : public ProcessLauncher {
 public:
  std::vector<std::vector<std::string>> started;

  std::expected<void, std::string> start(std::string_view program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{std::string(program)};
    call.insert(call.end(), args.begin(), args.end());
    started.push_back(std::move(call));
    return {};
  }
  std::expected<ProgramRun, std::string> run(std::string_view, const std::vector<std::string>&) override {
    return std::unexpected("not used");
  }
};

}  // namespace hm::test
