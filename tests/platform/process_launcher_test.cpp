/*
 * Tests for PosixProcessLauncher and the opener helpers built on it, run against small shell
 * scripts written into a temporary folder. Each test builds a launcher from a colon-separated list
 * of folders, and then checks what is started, the exact arguments it gets and how it ended. The
 * `children()` and `no_children_left()` helpers read /proc to check that every started program has
 * been waited for and leaves no zombie behind. Recorder scripts publish their output file only
 * once it is complete, so a reader never sees half of it.
 */
#include "platform/linux/posix_process_launcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "../support/temp_dir.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

// Writes an executable /bin/sh script, creating missing folders first; the 0755 mode is what makes
// the launcher treat it as a program.
void write_program(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A program that writes a marker and then each argument on a line of its own to `record`.
void write_recorder(const fs::path& path, const fs::path& record, const std::string& marker) {
  // Writing to `record.part` and then renaming it means `record` appears only whole, so
  // `wait_for_record` cannot read a partly written file.
  write_program(path, "{ echo " + marker + "; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                          record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n");
}

// The lines of `record` once the program has written it (empty after 10 s without it).
std::vector<std::string> wait_for_record(const fs::path& record) {
  // Polls up to 1000 times at 10 ms, about 10 s in all; if the file never appears, the ifstream
  // fails to open and the result is empty.
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The ids of this process's children, zombies included.
std::vector<int> children() {
  std::vector<int> found;
  // Every numeric entry of /proc is a process; other entries have no readable stat file and are
  // skipped by the `!stat` check.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto stat = read_file(entry.path() / "stat");
    if (!stat) continue;
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // The state is read but only the parent id is used; a zombie still has its stat file, so a
    // child not yet waited for is counted.
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid())
      found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// Gives the launcher up to 10 s to reap its children, since a program that has exited may not have
// been waited for yet.
bool no_children_left() {
  for (int i = 0; i < 1000; ++i) {
    if (children().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Each test gets a fresh temporary folder, and `record` is the file the recorder scripts write
// into it.
class ProcessLauncherTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path record = dir.path() / "record";
};

TEST_F(ProcessLauncherTest, StartsTheFirstProgramOnThePathWithItsArgumentsVerbatim) {
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  const fs::path relative_folder = dir.path() / "relative";
  // Same name, but not a program: a file without an execute bit and a folder.
  fs::create_directories(first);
  std::ofstream(first / "tool") << "#!/bin/sh\nexit 0\n";
  fs::create_directories(second / "tool");
  // A folder given relative to the current one is never searched.
  write_recorder(relative_folder / "tool", record, "relative");
  const fs::path third = dir.path() / "third";
  write_recorder(third / "tool", record, "third");

  // The search list is first, second, an empty entry, the relative folder and third; only third
  // holds a usable program, so the marker must be "third".
  PosixProcessLauncher launcher(first.string() + ":" + second.string() + "::" +
                                fs::relative(relative_folder).string() + ":" + third.string());
  // Shell syntax, a glob, quotes, an empty string and a leading dash: any shell interpretation
  // would change, drop or split one of these, or create the file "injected" in the current folder.
  const std::vector<std::string> args = {"two words", "$(touch injected)", "; echo no", "*", "'\"", "", "-x"};
  ASSERT_TRUE(launcher.start("tool", args).has_value());
  std::vector<std::string> expected = {"third"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(wait_for_record(record), expected);
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_TRUE(no_children_left());
}

// Only `late/tool` exists at the first start; the program placed later in `early` must not be
// picked up by the same launcher.
TEST_F(ProcessLauncherTest, AProgramIsLookedUpOnce) {
  const fs::path early = dir.path() / "early";
  const fs::path late = dir.path() / "late";
  write_recorder(late / "tool", record, "late");
  PosixProcessLauncher launcher(early.string() + ":" + late.string());
  ASSERT_TRUE(launcher.start("tool", {}).has_value());
  EXPECT_EQ(wait_for_record(record), std::vector<std::string>{"late"});
  // Removing the record makes the next `wait_for_record` wait for a fresh write instead of reading
  // the old one.
  fs::remove(record);

  write_recorder(early / "tool", record, "early");
  ASSERT_TRUE(launcher.start("tool", {}).has_value());
  EXPECT_EQ(wait_for_record(record), std::vector<std::string>{"late"});
  EXPECT_TRUE(no_children_left());
}

TEST_F(ProcessLauncherTest, RunGivesTheExitCodeAndTheStandardOutput) {
  write_program(dir.path() / "bin" / "dialog", "printf '%s\\n' \"/home/user/chosen file.json\"\nexit 3\n");
  // The script sends SIGTERM (15) to its own shell, so it ends by signal rather than by exit code.
  write_program(dir.path() / "bin" / "crash", "kill -TERM $$\n");
  PosixProcessLauncher launcher((dir.path() / "bin").string());

  auto run = launcher.run("dialog", {});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->standard_output, "/home/user/chosen file.json\n");

  // A path with folders in it is used as given instead of being searched for, and it gives the
  // same exit code 3.
  auto by_path = launcher.run((dir.path() / "bin" / "dialog").string(), {});
  ASSERT_TRUE(by_path.has_value());
  EXPECT_EQ(by_path->exit_code, 3);

  auto crashed = launcher.run("crash", {});
  ASSERT_FALSE(crashed.has_value());
  EXPECT_NE(crashed.error().find("signal 15"), std::string::npos) << crashed.error();
  // Checked at once with no polling, since `run` returns only after the child has been waited for.
  EXPECT_TRUE(children().empty());
}

TEST_F(ProcessLauncherTest, MissingProgramsAndPathsAreErrors) {
  PosixProcessLauncher launcher(dir.path().string());
  auto missing = launcher.start("no-such-tool", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no-such-tool not found on the program search path");
  // A name with a slash that is not absolute is refused, and so is an empty name.
  EXPECT_FALSE(launcher.start("sub/tool", {}).has_value());
  EXPECT_FALSE(launcher.start("", {}).has_value());
  EXPECT_FALSE(launcher.run((dir.path() / "absent").string(), {}).has_value());
}

// A waiter of a program started watched hands on how it ended.
class Ending {
 public:
  // The callback captures `this`, so an Ending must outlive the program it watches.
  ProcessLauncher::Ended callback() {
    return [this](std::expected<int, std::string> end) {
      std::lock_guard lock(mutex_);
      end_ = std::move(end);
      ended_.notify_all();
    };
  }
  // How the program ended, within 10 s.
  std::optional<std::expected<int, std::string>> wait() {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, std::chrono::seconds(10), [&] { return end_.has_value(); });
    return end_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<std::expected<int, std::string>> end_;
};

TEST_F(ProcessLauncherTest, AProgramStartedWatchedTellsHowItEnded) {
  write_program(dir.path() / "bin" / "fails", "exit 3\n");
  write_program(dir.path() / "bin" / "crash", "kill -TERM $$\n");
  PosixProcessLauncher launcher((dir.path() / "bin").string());
  Ending failed, crashed;
  ASSERT_TRUE(launcher.start_watched("fails", {}, failed.callback()).has_value());
  ASSERT_TRUE(launcher.start_watched("crash", {}, crashed.callback()).has_value());
  const auto exited = failed.wait();
  ASSERT_TRUE(exited && exited->has_value());
  EXPECT_EQ(**exited, 3);
  const auto signalled = crashed.wait();
  ASSERT_TRUE(signalled && !signalled->has_value());
  EXPECT_NE(signalled->error().find("signal 15"), std::string::npos) << signalled->error();
  EXPECT_TRUE(no_children_left());
}

// The desktop's opener is xdg-open, given the folder or address as its one argument; where it
// finds no program for it, it says so by its exit code, and that is reported in words.
TEST_F(ProcessLauncherTest, OpeningTellsWhenXdgOpenFoundNoProgramForIt) {
  const fs::path bin = dir.path() / "bin";
  write_recorder(bin / "xdg-open", record, "xdg-open");
  PosixProcessLauncher launcher(bin.string());
  std::vector<std::string> failures;
  std::mutex mutex;
  auto failed = [&](std::string why) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(why));
  };
  // The folder name has a space, and it must still reach xdg-open as its single argument.
  ASSERT_TRUE(open_folder(launcher, dir.path() / "data folder", failed).has_value());
  EXPECT_EQ(wait_for_record(record), (std::vector<std::string>{"xdg-open", (dir.path() / "data folder").string()}));
  EXPECT_TRUE(no_children_left());

  write_program(bin / "xdg-open",
                "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  // The script now reports no handler by exiting with code 3.
  PosixProcessLauncher no_handler(bin.string());
  ASSERT_TRUE(open_url(no_handler, "https://db-ip.com/", failed).has_value());
  // The failure is reported through the callback once the program ends, so this polls up to 10 s
  // for it.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!failures.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(failures, std::vector<std::string>{"xdg-open found no program to open it with"});

  // Without xdg-open the start itself fails.
  PosixProcessLauncher without((dir.path() / "empty").string());
  // Here the failure comes straight from `open_folder` as an error, and no callback is given.
  EXPECT_EQ(open_folder(without, dir.path()).error(), "xdg-open not found on the program search path");
}

}  // namespace
}  // namespace hm
