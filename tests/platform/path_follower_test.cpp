// The folder watches that follow program paths: bounded in number, shared by the paths of one
// folder, and telling when the file at a path is replaced.
#include "platform/linux/path_follower.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>

#include "../support/temp_dir.hpp"

namespace hm {
namespace {

TEST(PathFollower, WatchesAreBoundedAndAReplacedFileIsTold) {
  test::TempDir dir;
  for (const char* folder : {"f0", "f1", "f2", "f3"}) {
    std::filesystem::create_directory(dir.path() / folder);
    std::ofstream(dir.path() / folder / "prog") << "x";
  }
  auto path = [&](const char* folder, const char* name = "prog") { return (dir.path() / folder / name).string(); };
  std::mutex mutex;
  std::condition_variable told_cv;
  std::set<std::string> told;
  auto follower = PathFollower::open(
      [&](const std::vector<std::string>& paths) {
        std::lock_guard lock(mutex);
        told.insert(paths.begin(), paths.end());
        told_cv.notify_all();
      },
      3);
  ASSERT_TRUE(follower) << follower.error();
  PathFollower& f = **follower;
  EXPECT_TRUE(f.add(path("f0")));
  EXPECT_TRUE(f.add(path("f0", "other")));  // the same folder: no watch more
  EXPECT_TRUE(f.add(path("f1")));
  EXPECT_TRUE(f.add(path("f2")));
  EXPECT_EQ(f.watches(), 3u);
  EXPECT_FALSE(f.add(path("f3"))) << "a fourth folder";
  EXPECT_EQ(f.watches(), 3u);
  f.remove(path("f2"));
  EXPECT_EQ(f.watches(), 2u);
  EXPECT_TRUE(f.add(path("f3")));
  f.remove(path("f0"));
  EXPECT_EQ(f.watches(), 3u) << "f0 still has a path followed";

  // An update renames a new file over a followed path.
  std::ofstream(dir.path() / "f3" / "prog.new") << "y";
  ASSERT_EQ(std::rename(path("f3", "prog.new").c_str(), path("f3").c_str()), 0);
  std::unique_lock lock(mutex);
  EXPECT_TRUE(told_cv.wait_for(lock, std::chrono::seconds(60), [&] { return told.contains(path("f3")); }));
  EXPECT_FALSE(told.contains(path("f1")));
}

}  // namespace
}  // namespace hm
