#pragma once
// Which filtering engine this process runs: the system's real one when the process has the
// rights to filter and the engine opens, else the stand-in, which filters nothing.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wfp_engine.hpp"

namespace hm {

struct FilterEngineChoice {
  std::shared_ptr<WfpEngineApi> api;
  // Empty when the engine really filters; else why not, in plain words.
  std::string not_filtering;
  std::string name;  // the real engine's name, or "stand-in"
};

struct FilterEngineRequest {
  // Where per-application rules attach, on systems that need to be told (a cgroup-v2 folder on
  // Linux); none: the system's default.
  std::optional<std::filesystem::path> cgroup;
  std::function<void(std::string_view)> diag;  // lines for wfp-diag.log
};

// The environment variable HARROWMARK_ENGINE=stand-in asks for the stand-in whatever the rights
// (test runs that must not filter the machine set it).
FilterEngineChoice choose_filter_engine(const FilterEngineRequest& request);

}  // namespace hm
