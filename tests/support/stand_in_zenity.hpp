#pragma once
// A stand-in for the zenity program in a folder of its own: it writes the arguments it was
// given, one a line, to "args" beside itself, prints what "output" holds and ends with the
// exit code in "code". Point a launcher's program search path at `folder()`.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "temp_dir.hpp"

namespace hm::test {

class StandInZenity {
 public:
  StandInZenity() {
    const std::filesystem::path script = dir_.path() / "zenity";
    std::ofstream(script) << "#!/bin/sh\n"
                             "here=$(dirname \"$0\")\n"
                             "printf '%s\\n' \"$@\" > \"$here/args\"\n"
                             "cat \"$here/output\"\n"
                             "exit \"$(cat \"$here/code\")\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    answer(1, "");
  }

  // What the next run prints and how it ends.
  void answer(int exit_code, const std::string& output) {
    std::ofstream(dir_.path() / "code") << exit_code;
    std::ofstream(dir_.path() / "output") << output;
  }

  // The arguments of the last run, one a line.
  std::string args() const { return read_file(dir_.path() / "args").value_or(""); }

  std::string folder() const { return dir_.path().string(); }

 private:
  TempDir dir_;
};

}  // namespace hm::test
