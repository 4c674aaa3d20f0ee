// baseline.json, alerts.json and signers.json that are not plain files of a sensible size (a FIFO,
// a link to /dev/zero, a huge file): unreadable like a damaged file, found at once, and moved
// aside whole before the first write replaces them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "../support/fifo_unblocker.hpp"
#include "../support/learning_fixture.hpp"
#include "baseline/baseline_learning.hpp"
#include "signer/signer_cache.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using test::ConnSpec;
using test::FifoUnblocker;
using test::make_conn;

// Adds nothing of its own; the tests use the helpers and the alerts engine handle it inherits.
class LearnedStateSpecialFiles : public test::LearningFixture {};

TEST_F(LearnedStateSpecialFiles, SpecialFilesStartEmptyAndAreMovedAsideByTheFirstWrite) {
  // A FIFO blocks a plain open-for-read until a writer comes, and /dev/zero never ends, so a
  // loader that treated either as a file would hang.
  ASSERT_TRUE(test::make_fifo(file("baseline.json")));
  fs::create_symlink("/dev/zero", file("alerts.json"));
  {
    // finish() is called before released() is read; true fails the test, as the engine having
    // waited on the FIFO.
    FifoUnblocker unblock(file("baseline.json"));
    const auto start = std::chrono::steady_clock::now();
    rebuild_engine();
    // Two seconds bounds both files, so reading the /dev/zero link to its end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    unblock.finish();
    EXPECT_FALSE(unblock.released()) << "the engine waited for a writer";
  }
  {
    auto engine = alerts->lock();
    // Both files count as unreadable, so the engine starts from an empty baseline and a default
    // alerts file.
    EXPECT_TRUE(engine->baseline.apps.empty());
    EXPECT_EQ(engine->alerts, AlertsFile{});
  }
  set_mode(BaselineMode::Learning);
  // The first write in Learning mode moves each special file aside before writing a plain one in
  // its place.
  observe_connection(*alerts->lock(), make_conn({}));
  // symlink_status and read_symlink look at the moved entries themselves: the FIFO and the link
  // were renamed, not read and copied.
  EXPECT_EQ(fs::symlink_status(file("baseline.json.bad-20270115-080000")).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::read_symlink(file("alerts.json.bad-20270115-080000")), "/dev/zero");
  EXPECT_TRUE(parse_baseline(*file_text("baseline.json")).value().apps.contains(ConnSpec{}.exe));
  EXPECT_EQ(parse_alerts_file(*file_text("alerts.json")).value(), AlertsFile{});
}

TEST_F(LearnedStateSpecialFiles, AHugeFileIsNotReadAndMovedRatherThanCopied) {
  ASSERT_TRUE(write_file_atomic(file("baseline.json"), "{}"));
  fs::resize_file(file("baseline.json"), std::uintmax_t{8} << 30);
  // Returns 0 when stat fails, so a missing moved file fails the comparison.
  auto inode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode(file("baseline.json"));
  rebuild_engine();
  set_mode(BaselineMode::Learning);
  observe_connection(*alerts->lock(), make_conn({}));
  EXPECT_EQ(fs::file_size(file("baseline.json.bad-20270115-080000")), std::uintmax_t{8} << 30);
  // Same inode: the huge file was renamed, not read or copied.
  EXPECT_EQ(inode(file("baseline.json.bad-20270115-080000")), before);  // the same file, moved
  EXPECT_TRUE(parse_baseline(*file_text("baseline.json")).value().apps.contains(ConnSpec{}.exe));
}

TEST(SignersFileSpecialFiles, AFifoOrAnEndlessDeviceGivesAnEmptyCache) {
  test::TempDir dir;
  ASSERT_TRUE(test::make_fifo(dir.path() / "signers.json"));
  FifoUnblocker unblock(dir.path() / "signers.json");
  EXPECT_TRUE(load_signer_entries(dir.path()).empty());
  unblock.finish();
  EXPECT_FALSE(unblock.released()) << "the cache waited for a writer";
  // create_symlink fails when the name exists, so the FIFO goes first.
  fs::remove(dir.path() / "signers.json");
  fs::create_symlink("/dev/zero", dir.path() / "signers.json");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(load_signer_entries(dir.path()).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace hm
