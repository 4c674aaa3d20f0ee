#pragma once
// A program launcher that starts nothing and records each start: the program, then its
// arguments.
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
