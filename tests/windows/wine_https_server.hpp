#pragma once
// The local HTTPS server of the download tests (tests/feeds/https_test_server.py) for the
// Windows tests: under Wine the host's python3 runs it, started as a host program and told to
// stop when its folder goes. Elsewhere there is none, and the tests that need it skip.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "../support/under_wine.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/wide_text.hpp"
#include "windows_temp_dir.hpp"

namespace hm::test {

class WineHttpsServer {
 public:
  // The one server of this test process, started on first use; none when it cannot run here.
  static WineHttpsServer* instance() {
    static WineHttpsServer server;
    return server.port_ ? &server : nullptr;
  }

  // The certificate names "localhost" too; Wine matches only names, not addresses.
  std::string host() const { return "localhost:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return "https://" + host() + std::string(path); }
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& other_ca_pem() const { return other_ca_pem_; }

 private:
  WineHttpsServer() {
    if (!running_under_wine()) return;
    auto folder = unix_path(folder_.path());
    if (!folder) return;
    const std::wstring python = L"Z:\\usr\\bin\\python3";
    std::wstring line = command_line(
        python, {to_wide(std::string(HM_SOURCE_DIR) + "/tests/feeds/https_test_server.py"), to_wide(*folder),
                 L"--until-folder-gone"});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(python.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      return;
    // Host programs give no handles to wait on; the port file says when the server listens.
    for (int tries = 0; tries < 600 && !port_; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string text = read(folder_.path() / "port");
      if (text.starts_with("PORT ")) port_ = std::stoi(text.substr(5));
    }
    ca_pem_ = read(folder_.path() / "ca.pem");
    other_ca_pem_ = read(folder_.path() / "other-ca.pem");
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The host's name for a Windows path, from Wine's own export.
  static std::optional<std::string> unix_path(const std::filesystem::path& path) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!to_unix) return std::nullopt;
    char* name = to_unix(path.c_str());
    if (!name) return std::nullopt;
    std::string out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
  }

  WindowsTempDir folder_;
  int port_ = 0;
  std::string ca_pem_;
  std::string other_ca_pem_;
};

}  // namespace hm::test
