#pragma once
// A logon-task scheduler for tests.
#include <string>
#include <string_view>
#include <vector>

#include "platform/logon_task.hpp"

namespace hm::test {

// Answers every call with the outcome the test sets, and records the calls.
class ScriptedScheduler final : public LogonTaskScheduler {
 public:
  LogonTaskOutcome outcome = 0;
  std::vector<LogonTask> created;
  std::vector<std::string> removed;
  LogonTaskOutcome create(const LogonTask& task) override {
    created.push_back(task);
    return outcome;
  }
  LogonTaskOutcome remove(std::string_view name) override {
    removed.emplace_back(name);
    return outcome;
  }
};

}  // namespace hm::test
