#pragma once
// The probe program of the socket-marking tests, copied and run: each copy is an executable of
// its own, so a test can mark one copy and not another.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kernel_sandbox.hpp"

namespace hm::test {

// A copy of the probe program (tests/platform/socket_mark_probe), which answers commands with
// its socket's mark, in `folder` as `name`.
inline std::filesystem::path copy_probe(const std::filesystem::path& folder, const std::string& name) {
  namespace fs = std::filesystem;
  fs::path copy = folder / name;
  fs::copy_file(HM_SOCKET_MARK_PROBE, copy, fs::copy_options::overwrite_existing);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  return copy;
}

enum class Privileges { Root, Nobody };

// A running probe, in `cgroup` or where the test runs. As nobody, the probe could not set a mark
// itself: the programs mark its sockets all the same.
class Probe {
 public:
  Probe(const std::filesystem::path& program, const TestCgroup* cgroup, Privileges privileges = Privileges::Nobody) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::string path = program.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (cgroup != nullptr && !cgroup->add("0")) ::_exit(126);
      bool drop = privileges == Privileges::Nobody;
      if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      char* argv[] = {path.data(), nullptr};
      ::execv(path.c_str(), argv);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  ~Probe() {
    if (in_ != nullptr) std::fclose(in_);  // end of input: the probe exits
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  pid_t pid() const { return pid_; }

  // The probe's answer to one command ("" when it died).
  std::string ask(const std::string& command) {
    if (in_ == nullptr || std::fprintf(in_, "%s\n", command.c_str()) < 0 || std::fflush(in_) != 0) return "";
    char line[256];
    if (std::fgets(line, sizeof line, out_) == nullptr) return "";
    std::string answer = line;
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace hm::test
