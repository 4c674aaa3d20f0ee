// config.json and blocklist.json that are not plain files of a sensible size: a FIFO, a link to
// /dev/zero, a huge file. Each is an unreadable file (defaults for the run, the file kept aside
// before the first save replaces it), found at once and without reading it whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../support/fifo_unblocker.hpp"
#include "config/rule_set_loading.hpp"
#include "config/settings_store.hpp"
#include "platform/files.hpp"
#include "temp_dir.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;
using test::FifoUnblocker;
using test::make_fifo;

// A fixed clock for the stores below, so every kept-aside name carries the same stamp.
const UtcTime kNow{1'800'000'000, 0};

class SpecialStateFiles : public TempDirTest {
 protected:
  fs::path config_path() const { return dir_ / "config.json"; }
  fs::path blocklist_path() const { return dir_ / "blocklist.json"; }

  // A sparse file of `size` bytes: `start`, then zero bytes.
  void make_large(const fs::path& path, std::string_view start, std::uintmax_t size) {
    ASSERT_TRUE(write_file_atomic(path, start));
    // resize_file extends the file without writing the zeros, so even a gigabyte is made at once.
    fs::resize_file(path, size);
  }

  // Lists every entry named name followed by .bad-, whatever stamp follows, so the checks hold
  // without spelling out the full aside name; the order of the result is not fixed.
  std::vector<fs::path> kept_aside(std::string_view name) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with(std::string(name) + ".bad-")) found.push_back(entry.path());
    return found;
  }
};

// The messages below show that released() being true means the guarded call waited on the FIFO; a
// load that opened it for reading would wait for a writer.
TEST_F(SpecialStateFiles, AFifoIsUnreadableAndNeverWaitedOn) {
  ASSERT_TRUE(make_fifo(config_path()));
  ASSERT_TRUE(make_fifo(blocklist_path()));
  std::optional<UnreadableFile> bad_config, bad_blocklist;
  Config config;
  Blocklist blocklist;
  {
    // The unblockers live only for this block, and finish() comes before released() so the answer
    // covers exactly the two loads.
    FifoUnblocker unblock_config(config_path()), unblock_blocklist(blocklist_path());
    config = load_config(config_path(), bad_config);
    blocklist = load_blocklist(blocklist_path(), bad_blocklist);
    unblock_config.finish();
    unblock_blocklist.finish();
    EXPECT_FALSE(unblock_config.released()) << "load_config waited for a writer";
    EXPECT_FALSE(unblock_blocklist.released()) << "load_blocklist waited for a writer";
  }
  // Both loads fall back to defaults and report the file, while the FIFOs themselves stay in
  // place.
  EXPECT_EQ(config, default_config());
  EXPECT_TRUE(bad_config);
  EXPECT_EQ(blocklist, Blocklist{});
  EXPECT_TRUE(bad_blocklist);
  EXPECT_EQ(fs::status(config_path()).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(blocklist_path()).type(), fs::file_type::fifo);

  // The first save keeps the FIFO aside under the damaged-file name and writes a plain file.
  auto store = std::make_shared<SettingsStore>(config, blocklist, config_path(), blocklist_path(), bad_config,
                                               bad_blocklist, [] { return kNow; });
  {
    // Fresh unblockers for the saves, which must neither open the FIFO for writing nor wait for a
    // reader.
    FifoUnblocker unblock_config(config_path()), unblock_blocklist(blocklist_path());
    update_config(*store, [](Config& c) { c.home_country = "DE"; });
    update_blocklist(*store, [](Blocklist& b) { b.countries = {"RU"}; });
    unblock_config.finish();
    unblock_blocklist.finish();
    EXPECT_FALSE(unblock_config.released()) << "the save waited for a reader";
    EXPECT_FALSE(unblock_blocklist.released()) << "the save waited for a reader";
  }
  EXPECT_EQ(read_file(config_path()).value(), config_to_json(config_snapshot(*store)));
  EXPECT_EQ(read_file(blocklist_path()).value(), blocklist_to_json(blocklist_snapshot(*store)));
  ASSERT_EQ(kept_aside("config.json").size(), 1u);
  // The kept-aside entry is still a FIFO, so the save renamed the special file itself instead of
  // reading it into a copy.
  EXPECT_EQ(fs::symlink_status(kept_aside("config.json")[0]).type(), fs::file_type::fifo);
  ASSERT_EQ(kept_aside("blocklist.json").size(), 1u);
  EXPECT_EQ(fs::symlink_status(kept_aside("blocklist.json")[0]).type(), fs::file_type::fifo);
}

TEST_F(SpecialStateFiles, ALinkToAnEndlessDeviceIsUnreadable) {
  // Both state files point at /dev/zero, which never ends, so a load that read to the end would
  // never return.
  fs::create_symlink("/dev/zero", config_path());
  fs::create_symlink("/dev/zero", blocklist_path());
  std::optional<UnreadableFile> bad_config, bad_blocklist;
  const auto start = std::chrono::steady_clock::now();
  Config config = load_config(config_path(), bad_config);
  Blocklist blocklist = load_blocklist(blocklist_path(), bad_blocklist);
  // Both loads together must finish within two seconds, so neither may read the link's target to
  // its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(config, default_config());
  EXPECT_TRUE(bad_config);
  EXPECT_EQ(blocklist, Blocklist{});
  EXPECT_TRUE(bad_blocklist);

  // Saving keeps the link itself aside and writes a plain file in its place.
  auto store = std::make_shared<SettingsStore>(config, blocklist, config_path(), blocklist_path(), bad_config,
                                               bad_blocklist, [] { return kNow; });
  update_config(*store, [](Config& c) { c.home_country = "DE"; });
  // The path now holds a regular file, not a link through which the save wrote into /dev/zero.
  EXPECT_EQ(fs::symlink_status(config_path()).type(), fs::file_type::regular);
  EXPECT_EQ(read_file(config_path()).value(), config_to_json(config_snapshot(*store)));
  ASSERT_EQ(kept_aside("config.json").size(), 1u);
  EXPECT_EQ(fs::read_symlink(kept_aside("config.json")[0]), "/dev/zero");
  EXPECT_EQ(fs::symlink_status(blocklist_path()).type(), fs::file_type::symlink);  // not saved yet
}

TEST_F(SpecialStateFiles, AFileFarLargerThanAnyRealOneIsUnreadableWithoutReadingIt) {
  // The config text is valid JSON followed by zero bytes up to 1 << 30 = 1073741824 bytes; the
  // blocklist likewise starts with {}.
  make_large(config_path(), R"({"home_country": "DE", "poll_interval_ms": 1, "log_enabled": true, "auto_refresh_feeds": false})",
             std::uintmax_t{1} << 30);
  make_large(blocklist_path(), "{}", std::uintmax_t{1} << 30);
  std::optional<UnreadableFile> bad_config, bad_blocklist;
  const auto start = std::chrono::steady_clock::now();
  // The size alone rules each file out, whatever its start holds, and the two-second bound shows
  // that neither gigabyte is read.
  EXPECT_EQ(load_config(config_path(), bad_config), default_config());
  EXPECT_EQ(load_blocklist(blocklist_path(), bad_blocklist), Blocklist{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(bad_config);
  EXPECT_NE(bad_config->error.find("larger than"), std::string::npos) << bad_config->error;
  ASSERT_TRUE(bad_blocklist);
  EXPECT_NE(bad_blocklist->error.find("larger than"), std::string::npos) << bad_blocklist->error;

  // The first save moves the file aside whole instead of copying a gigabyte.
  auto store = std::make_shared<SettingsStore>(default_config(), Blocklist{}, config_path(), blocklist_path(),
                                               bad_config, bad_blocklist, [] { return kNow; });
  update_config(*store, [](Config& c) { c.home_country = "SE"; });
  ASSERT_EQ(kept_aside("config.json").size(), 1u);
  EXPECT_EQ(fs::file_size(kept_aside("config.json")[0]), std::uintmax_t{1} << 30);
  EXPECT_EQ(read_file(config_path()).value(), config_to_json(config_snapshot(*store)));
}

// The limits are far above any real file: a file of exactly the limit reads, one byte more does
// not.
TEST_F(SpecialStateFiles, TheSizeLimitsOfTheTwoFiles) {
  // Whitespace after the closing brace is valid JSON, so padding changes the size without changing
  // what parses.
  const std::string config = R"({"home_country": "DE", "poll_interval_ms": 1, "log_enabled": true, "auto_refresh_feeds": false})";
  // config.size() characters plus CONFIG_FILE_MAX_BYTES - config.size() spaces make exactly
  // CONFIG_FILE_MAX_BYTES bytes; the blocklist gets 2 + (BLOCKLIST_FILE_MAX_BYTES - 2) in the same
  // way.
  ASSERT_TRUE(write_file_atomic(config_path(), config + std::string(CONFIG_FILE_MAX_BYTES - config.size(), ' ')));
  ASSERT_TRUE(write_file_atomic(blocklist_path(), "{}" + std::string(BLOCKLIST_FILE_MAX_BYTES - 2, '\n')));
  std::optional<UnreadableFile> bad_config, bad_blocklist;
  EXPECT_EQ(load_config(config_path(), bad_config).home_country, "DE");
  EXPECT_FALSE(bad_config);
  (void)load_blocklist(blocklist_path(), bad_blocklist);
  EXPECT_FALSE(bad_blocklist);

  // Now one byte over each limit: the blocklist is 2 + (67108864 - 1) = 67108865 bytes.
  ASSERT_TRUE(write_file_atomic(config_path(), config + std::string(CONFIG_FILE_MAX_BYTES + 1 - config.size(), ' ')));
  ASSERT_TRUE(write_file_atomic(blocklist_path(), "{}" + std::string(BLOCKLIST_FILE_MAX_BYTES - 1, '\n')));
  EXPECT_EQ(load_config(config_path(), bad_config), default_config());
  ASSERT_TRUE(bad_config);
  // The messages give the limits as 1048576 bytes, 2^20, for config.json and 67108864, 2^26, for
  // blocklist.json.
  EXPECT_NE(bad_config->error.find("larger than 1048576 bytes"), std::string::npos) << bad_config->error;
  (void)load_blocklist(blocklist_path(), bad_blocklist);
  ASSERT_TRUE(bad_blocklist);
  EXPECT_NE(bad_blocklist->error.find("larger than 67108864 bytes"), std::string::npos) << bad_blocklist->error;
}

}  // namespace
}  // namespace hm
