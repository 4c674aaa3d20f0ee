// The engine service's systemd units as shipped: hardened to systemd's own rating, the service
// without the right to change owners (its socket unit gives the socket its group), and every
// option the tests' reproduction of the unit reads being there.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::filesystem::path UNITS = std::filesystem::path(HM_SOURCE_DIR) / "tools" / "engine-service";

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `key=` in `unit` (the last one given), empty when missing.
std::string setting(const std::string& unit, const std::string& key) {
  std::istringstream lines(unit);
  std::string line, value;
  while (std::getline(lines, line))
    if (line.starts_with(key + "=")) value = line.substr(key.size() + 1);
  return value;
}

// `text` as one word of the shell, whatever it holds (a checkout's path may have spaces).
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::filesystem::path systemd_analyze() {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    const std::filesystem::path path = std::filesystem::path(dir) / "systemd-analyze";
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

TEST(EngineUnit, RatedExposedAtMostThree) {
  const std::filesystem::path analyze = systemd_analyze();
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is missing: the unit's rating is not checked here";
  const std::string command = shell_quoted(analyze.string()) + " security --offline=yes --no-pager " +
                              shell_quoted((UNITS / "harrowmark-engine.service").string()) + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  const int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  const std::string overall = "Overall exposure level for harrowmark-engine.service: ";
  const auto at = text.find(overall);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_LE(std::stod(text.substr(at + overall.size())), 3.0) << text;
}

TEST(EngineUnit, TheServiceChangesNoOwnerAndItsSocketHasTheGroup) {
  const std::string service = read_all(UNITS / "harrowmark-engine.service");
  const std::string socket = read_all(UNITS / "harrowmark-engine.socket");
  EXPECT_EQ(setting(service, "CapabilityBoundingSet"), "CAP_NET_ADMIN CAP_BPF CAP_PERFMON");
  EXPECT_EQ(setting(service, "NoNewPrivileges"), "yes");
  EXPECT_EQ(setting(service, "PrivateTmp"), "yes");
  EXPECT_FALSE(setting(service, "MemoryMax").empty());
  EXPECT_FALSE(setting(service, "TasksMax").empty());
  EXPECT_EQ(setting(service, "Requires"), "harrowmark-engine.socket");
  EXPECT_EQ(setting(socket, "ListenStream"), "/run/harrowmark/engine.sock");
  EXPECT_EQ(setting(socket, "SocketGroup"), "harrowmark");
  EXPECT_EQ(setting(socket, "SocketMode"), "0660");
}

}  // namespace
