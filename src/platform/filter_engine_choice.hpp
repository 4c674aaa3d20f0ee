#pragma once
// Which filtering engine this process runs: the system's real one when the process may filter,
// else the stand-in, which filters nothing. A real engine that does not open yet may be kept,
// with the reason it does not filter: the worker opens its session again at its next command.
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
  // Empty when the engine really filters; else why not, in plain words (also for a real engine
  // that has not opened yet).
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

// The system's real engine, for short sessions that must act on the real filters or report why
// they cannot (removing every rule): never the stand-in, unless HARROWMARK_ENGINE asks for it.
std::shared_ptr<WfpEngineApi> real_filter_engine(const FilterEngineRequest& request);

}  // namespace hm
