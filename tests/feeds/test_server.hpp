#pragma once
// The local HTTPS server of the download tests (https_test_server.py), started once per test
// process, and a temporary folder that removes itself.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "core/fatal.hpp"
#include "../support/temp_dir.hpp"

extern char** environ;

namespace hm::test {

class TestHttpsServer {
 public:
  // The one server of this test process; started on first use.
  static TestHttpsServer& instance() {
    static TestHttpsServer server;
    return server;
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return "https://" + host() + std::string(path); }
  // The authority that signed the server's certificate, and one that did not.
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& other_ca_pem() const { return other_ca_pem_; }

 private:
  TestHttpsServer() {
    std::string script = std::string(HM_SOURCE_DIR) + "/tests/feeds/https_test_server.py";
    std::string folder = folder_.path().string();
    int out[2];
    if (::pipe(out) != 0) fatal("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>("python3"), script.data(), folder.data(), nullptr};
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) fatal("cannot start python3");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!line.starts_with("PORT ")) fatal("the test HTTPS server did not start: '" + line + "'");
    port_ = std::stoi(line.substr(5));
    ca_pem_ = read_file(folder_.path() / "ca.pem").value();
    other_ca_pem_ = read_file(folder_.path() / "other-ca.pem").value();
  }
  ~TestHttpsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  TempDir folder_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string ca_pem_;
  std::string other_ca_pem_;
};

}  // namespace hm::test
