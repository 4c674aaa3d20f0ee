#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "../support/fifo_unblocker.hpp"
#include "../support/temp_dir.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The id of a process that has ended (and been reaped).
pid_t ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ReadFile, ReadsARegularFileUpToItsLimit) {
  TempDir dir;
  const fs::path path = dir.path() / "f";
  ASSERT_TRUE(write_file_atomic(path, std::string(1000, 'x')));
  EXPECT_EQ(read_file(path, 1000).value(), std::string(1000, 'x'));
  EXPECT_EQ(read_file(path).value().size(), 1000u);
  auto over = read_file(path, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "cannot read " + path.string() + ": larger than 999 bytes");
  ASSERT_TRUE(write_file_atomic(path, ""));
  EXPECT_EQ(read_file(path, 0).value(), "");
  // Through a link to a regular file.
  fs::create_symlink(path, dir.path() / "link");
  EXPECT_EQ(read_file(dir.path() / "link", 10).value(), "");
}

TEST(ReadFile, FilesWhoseSizeIsNotKnownAheadAreStillLimited) {
  // Files of /proc show the size 0.
  auto stat = read_file("/proc/self/stat", 4096);
  ASSERT_TRUE(stat) << stat.error();
  EXPECT_NE(stat->find(") "), std::string::npos);
  auto maps = read_file("/proc/self/maps", 16);
  ASSERT_FALSE(maps);
  EXPECT_NE(maps.error().find("larger than 16 bytes"), std::string::npos) << maps.error();
}

TEST(ReadFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  auto refused = [](const fs::path& path) {
    auto r = read_file(path, 1 << 20);
    if (r) return std::string("(read ") + std::to_string(r->size()) + " bytes)";
    return r.error();
  };
  EXPECT_EQ(refused(dir.path()), "cannot read " + dir.path().string() + ": not a regular file");
  EXPECT_EQ(refused("/dev/zero"), "cannot read /dev/zero: not a regular file");
  EXPECT_EQ(refused("/dev/null"), "cannot read /dev/null: not a regular file");
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  EXPECT_EQ(refused(dir.path() / "zero"), "cannot read " + (dir.path() / "zero").string() + ": not a regular file");
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_TRUE(test::make_fifo(fifo));
  test::FifoUnblocker unblock(fifo);
  EXPECT_EQ(refused(fifo), "cannot read " + fifo.string() + ": not a regular file");
  unblock.finish();
  EXPECT_FALSE(unblock.released());
  EXPECT_EQ(refused(dir.path() / "missing"),
            "cannot open " + (dir.path() / "missing").string() + ": No such file or directory");
}

TEST(WriteFileAtomic, RemovesTheTemporaryFilesOfEndedProcesses) {
  TempDir dir;
  const pid_t ended = ended_process();
  pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string dead = std::to_string(ended);
  const std::string live = std::to_string(running);
  const std::set<std::string> stale = {"config.json.tmp-" + dead + "-0", "config.json.tmp-" + dead + "-17"};
  const std::set<std::string> kept = {
      "config.json.tmp-" + live + "-3",  // a save still under way in another process
      "blocklist.json.tmp-" + dead + "-1",  // another file's: its own next save removes it
      "notes.tmp-" + dead,                  // not of the temporary file's form
      "config.json.tmp-" + dead + "-",
      "config.json.tmp-x" + dead + "-1",
      "config.json.tmp-" + dead + "-1.bak",
      "xconfig.json.tmp-" + dead + "-1",
      ".tmp-" + dead + "-1",
  };
  for (const auto& name : stale) ASSERT_TRUE(write_file_atomic(dir.path() / name, "partial"));
  for (const auto& name : kept) ASSERT_TRUE(write_file_atomic(dir.path() / name, "other"));

  ASSERT_TRUE(write_file_atomic(dir.path() / "config.json", "{}"));
  std::set<std::string> expected = kept;
  expected.insert("config.json");
  EXPECT_EQ(names_in(dir.path()), expected);

  ASSERT_TRUE(write_file_atomic(dir.path() / "blocklist.json", "{}"));
  expected.erase("blocklist.json.tmp-" + dead + "-1");
  expected.insert("blocklist.json");
  EXPECT_EQ(names_in(dir.path()), expected);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

// The temporary file is made new: a link (or anything else) planted under a name the save would
// take is passed over and left as it was, and the file it leads to is not written.
TEST(WriteFileAtomic, PassesOverNamesPlantedWhereItsTemporaryFileWouldGo) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim.txt";
  { std::ofstream(victim) << "victim"; }
  // This process's first numbers: each test runs in a process of its own, and nothing was saved
  // in it before.
  const std::string prefix = "config.json.tmp-" + std::to_string(::getpid()) + "-";
  fs::create_symlink(victim, dir.path() / (prefix + "0"));
  { std::ofstream(dir.path() / (prefix + "1")) << "planted"; }
  ASSERT_TRUE(write_file_atomic(dir.path() / "config.json", "{}"));
  EXPECT_EQ(read_file(dir.path() / "config.json").value(), "{}");
  EXPECT_EQ(read_file(victim).value(), "victim");
  EXPECT_EQ(read_file(dir.path() / (prefix + "1")).value(), "planted");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"config.json", prefix + "0", prefix + "1"}));
}

// A save killed at any moment leaves the old or the new file whole, and the next save of the
// file leaves no temporary file behind.
TEST(WriteFileAtomic, SavesKilledMidWayLeaveNothingBehind) {
  TempDir dir;
  const fs::path path = dir.path() / "blocklist.json";
  auto version = [](int n) { return std::string(200'000, static_cast<char>('a' + n % 26)); };
  ASSERT_TRUE(write_file_atomic(path, version(0)));
  std::mt19937 random(12345);
  for (int kill = 1; kill <= 40; ++kill) {
    pid_t child = ::fork();
    if (child == 0) {
      for (int n = 0;; ++n) (void)write_file_atomic(path, version(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto text = read_file(path);
    ASSERT_TRUE(text) << "after kill " << kill;
    ASSERT_EQ(text->size(), 200'000u) << "after kill " << kill;
    ASSERT_EQ(text->find_first_not_of(text->front()), std::string::npos) << "after kill " << kill;
  }
  ASSERT_TRUE(write_file_atomic(path, version(1)));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"blocklist.json"});
}

}  // namespace
}  // namespace hm
