#include "platform/logon_task.hpp"

#include "core/path_text.hpp"
#include "core/text.hpp"

namespace hm {

std::string logon_task_xml(const LogonTask& task) {
  std::string arguments;
  for (const std::string& argument : task.arguments) arguments += (arguments.empty() ? "" : " ") + argument;
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <Triggers>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>HighestAvailable</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>\"" + escape_markup(path_utf8(task.executable)) + "\"</Command>\n"
         "      <Arguments>" + escape_markup(arguments) + "</Arguments>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

std::vector<std::string> schtasks_create_arguments(std::string_view name, std::string_view definition_file) {
  return {"/Create", "/TN", std::string(name), "/XML", std::string(definition_file), "/F"};
}

std::vector<std::string> schtasks_delete_arguments(std::string_view name) {
  return {"/Delete", "/TN", std::string(name), "/F"};
}

}  // namespace hm
