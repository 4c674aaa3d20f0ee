#pragma once
// Which filtering engine this process runs: the system's real one when the process has the
// rights to filter, else the stand-in, which filters nothing. A real engine that does not open
// yet for another reason (it has not started) is chosen all the same, `not_filtering` saying
// why it does not filter until it opens: the worker opens its session again at its next command.
#include <functional>
#include <memory>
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
  std::function<void(std::string_view)> diag;  // lines for wfp-diag.log
};

// The environment variable HARROWMARK_ENGINE=stand-in asks for the stand-in whatever the rights
// (test runs that must not filter the machine set it). On Windows a process that runs elevated
// ignores it (and says so in `diag`): the user's other programs may set its environment.
FilterEngineChoice choose_filter_engine(const FilterEngineRequest& request);

// The system's real engine, for short sessions that must act on the real filters or report why
// they cannot (removing every rule): never the stand-in, unless HARROWMARK_ENGINE asks for it.
// A variable the process ignores is said in `diag`, as choose_filter_engine says it.
std::shared_ptr<WfpEngineApi> real_filter_engine(const FilterEngineRequest& request);

}  // namespace hm
