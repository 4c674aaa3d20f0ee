#include "platform/logon_task.hpp"

namespace hm {

std::vector<std::string> schtasks_create_arguments(const LogonTask& task) {
  std::string command = "\"" + task.executable.string() + "\"";
  for (const std::string& argument : task.arguments) command += " " + argument;
  return {"/Create", "/SC", "ONLOGON", "/RL", "HIGHEST", "/TN", task.name, "/TR", std::move(command), "/F"};
}

std::vector<std::string> schtasks_delete_arguments(std::string_view name) {
  return {"/Delete", "/TN", std::string(name), "/F"};
}

}  // namespace hm
