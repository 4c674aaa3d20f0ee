#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "baseline/alert_severity.hpp"
#include "core/utf16.hpp"
#include "platform/environment.hpp"

namespace hm {
namespace {

constexpr const char* kVariables[] = {"LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "USERPROFILE", "WINDIR"};

// Each case runs with exactly the variables it names set; the process's own come back after.
class AlertSeverity : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables)
      if (std::optional<std::string> v = environment_variable(name)) saved_[name] = *v;
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      const auto found = saved_.find(name);
      set_variable(name, found == saved_.end() ? nullptr : found->second.c_str());
    }
  }
  static void use_only(const std::map<std::string, std::string>& vars) {
    for (const char* name : kVariables) set_variable(name, nullptr);
    for (const auto& [name, value] : vars) set_variable(name.c_str(), value.c_str());
  }
  // Sets a variable to UTF-8 text, or removes it for nullptr (Windows' runtime removes a
  // variable set empty). On Windows through the wide environment, as the system sets a user's.
  static void set_variable(const char* name, const char* value) {
#ifdef _WIN32
    auto wide = [](const char* text) {
      const std::u16string units = utf8_to_utf16(text);
      return std::wstring(units.begin(), units.end());
    };
    ::_wputenv_s(wide(name).c_str(), wide(value != nullptr ? value : "").c_str());
#else
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
#endif
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(AlertSeverity, ScoresByFolderAndTrust) {
  const std::map<std::string, std::string> windows_user = {
      {"LOCALAPPDATA", "C:\\Users\\Bob\\AppData\\Local"},
      {"APPDATA", "C:\\Users\\Bob\\AppData\\Roaming\\"},
      {"USERPROFILE", "C:\\Users\\Bob"},
      {"WINDIR", "D:\\Win"},
  };
  struct Case {
    const char* path;
    bool trusted;
    std::map<std::string, std::string> env;
    int score;
  } cases[] = {
      {"C:\\Users\\Bob\\Downloads\\setup.exe", false, windows_user, 3},
      {"C:\\Users\\Bob\\Downloads\\setup.exe", true, windows_user, 1},
      {"c:\\windows\\system32\\svchost.exe", true, {}, 0},
      {"C:\\Windows\\System32\\svchost.exe", false, {}, 0},
      {"C:\\Program Files\\Tool\\tool.exe", false, windows_user, 1},
      {"C:\\Program Files\\Tool\\tool.exe", true, windows_user, 0},
      {"e:\\stuff\\downloads\\x.exe", false, {}, 3},
      {"e:\\stuff\\downloadsx\\x.exe", false, {}, 1},
      {"C:/Users/Bob/AppData/Local/x.exe", false, windows_user, 3},
      {"C:\\USERS\\BOB\\APPDATA\\ROAMING\\x.exe", false, windows_user, 3},
      {"D:\\Win\\SysWOW64\\x.exe", false, windows_user, 0},
      {"D:\\Win\\winsxs\\x.exe", false, {}, 1},
      // Folders cover whole path components only.
      {"C:\\Users\\Bob\\AppData\\LocalLow\\x.exe", false, windows_user, 1},
      {"C:\\Users\\Bob\\Downloads2\\x.exe", false, windows_user, 1},
      {"C:\\Users\\Bob\\Downloads", false, windows_user, 3},
      {"/tmp/x", false, {{"TMP", "/tmp"}}, 3},
      {"/tmpfoo/x", false, {{"TMP", "/tmp"}}, 1},
      {"/home/bob/Downloads/x", false, {{"USERPROFILE", "/home/bob"}}, 3},
      // Profiles named after users whose names are not ASCII: one in the ANSI code page of
      // Western Windows, one in none of the Western ones.
      {"C:\\Users\\Zo\u00EB\\AppData\\Roaming\\x.exe", false, {{"APPDATA", "C:\\Users\\Zo\u00EB\\AppData\\Roaming"}}, 3},
      {"C:\\Users\\Zo\u00EB\\AppData\\Local\\Temp\\x.exe", false, {{"TEMP", "C:\\Users\\ZO\u00EB\\AppData\\Local\\Temp"}}, 3},
      {"C:\\Users\\\u0417\u043E\u044F\\AppData\\Local\\x.exe", false, {{"LOCALAPPDATA", "C:\\Users\\\u0417\u043E\u044F\\AppData\\Local"}}, 3},
#ifndef _WIN32
      // A value that is not valid UTF-8 counts as unset (Windows' environment is UTF-16: it
      // holds no such bytes).
      {"C:\\\xff\\x.exe", false, {{"TEMP", "C:\\\xff"}}, 1},
#endif
  };
  for (const Case& c : cases) {
    use_only(c.env);
    EXPECT_EQ(alert_severity(c.path, c.trusted), c.score) << c.path << " trusted=" << c.trusted;
  }
}

TEST_F(AlertSeverity, EnvironmentFolderForm) {
  use_only({{"APPDATA", "C:/Users/BOB/AppData/"}, {"LOCALAPPDATA", "C:/Users/Zo\u00CB/AppData/Local"}});
  EXPECT_EQ(env_dir_lower("APPDATA"), "c:\\users\\bob\\appdata\\");
  EXPECT_EQ(env_dir_lower("LOCALAPPDATA"), "c:\\users\\zo\u00CB\\appdata\\local");  // ASCII letters only
  EXPECT_EQ(env_dir_lower("TMP"), "");
#ifndef _WIN32
  use_only({{"TEMP", "C:\\\xff"}});
  EXPECT_EQ(env_dir_lower("TEMP"), "");
#endif
}

}  // namespace
}  // namespace hm
