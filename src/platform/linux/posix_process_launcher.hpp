#pragma once
// Programs started with posix_spawn by absolute path. Each child started without waiting is
// waited for by a thread of its own, so none is left behind as a zombie.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process_launcher.hpp"

namespace hm {

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  // `search_path`: folders separated by ":", searched in order; entries that are not absolute
  // are skipped, so what runs never depends on the current folder.
  explicit PosixProcessLauncher(std::string search_path);

  std::expected<void, std::string> start(std::string_view program, const std::vector<std::string>& args) override;
  std::expected<void, std::string> start_watched(std::string_view program, const std::vector<std::string>& args,
                                                 Ended ended) override;
  std::expected<ProgramRun, std::string> run(std::string_view program, const std::vector<std::string>& args) override;

 private:
  std::expected<std::string, std::string> resolve(std::string_view program);

  std::string search_path_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> found_;  // program name -> absolute path
};

// A launcher over the process's PATH (the system's default search path when PATH is unset).
std::shared_ptr<ProcessLauncher> make_posix_process_launcher();

}  // namespace hm
