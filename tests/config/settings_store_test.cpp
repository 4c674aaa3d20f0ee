/*
 * Exercises SettingsStore, which keeps a Config and a Blocklist behind one lock and saves the
 * matching JSON file after each change made through update_config, update_blocklist or
 * toggle_country_block. Snapshots hand out copies, and a save completes before the lock is let go.
 * A failed save keeps the change in memory. A file reported unreadable at load is kept aside,
 * under a name stamped from the injected clock, before the first save replaces it.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "config/settings_store.hpp"
#include "platform/files.hpp"
#include "temp_dir.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

const UtcTime kNow{1'800'000'000, 0};  // 2027-01-15 08:00:00 UTC

class Store : public TempDirTest {
 protected:
  // Every store made here reads the clock as kNow, so the name given to a kept-aside damaged file
  // is known in advance; both UnreadableFile reports default to none.
  std::shared_ptr<SettingsStore> make(Blocklist blocklist = {}, std::optional<UnreadableFile> bad_config = {},
                                      std::optional<UnreadableFile> bad_blocklist = {}) {
    return std::make_shared<SettingsStore>(default_config(), std::move(blocklist), dir_ / "config.json",
                                           dir_ / "blocklist.json", std::move(bad_config), std::move(bad_blocklist),
                                           [] { return kNow; });
  }
};

TEST_F(Store, ToggleCountryBlock) {
  // Toggling removes the first entry equal to the code, with case matching exactly, or appends the
  // code when none is equal: {"RU","DE","RU"} toggled with "RU" loses only the leading RU, "de" is
  // added next to "DE", and the empty string is handled like any other code.
  struct Case {
    std::vector<std::string> before;
    std::string code;
    std::vector<std::string> after;
  } cases[] = {
      {{"DE", "CN"}, "DE", {"CN"}},
      {{"CN"}, "DE", {"CN", "DE"}},
      {{"DE"}, "de", {"DE", "de"}},
      {{"RU", "DE", "RU"}, "RU", {"DE", "RU"}},
      {{"DE"}, "", {"DE", ""}},
      {{"", "DE"}, "", {"DE"}},
  };
  for (const auto& c : cases) {
    Blocklist b;
    b.countries = c.before;
    auto store = make(b);
    toggle_country_block(*store, c.code);
    Blocklist now = blocklist_snapshot(*store);
    EXPECT_EQ(now.countries, c.after) << c.code;
    // Each toggle also saves, so the file on disk must equal the JSON of the list in memory.
    EXPECT_EQ(read_file(dir_ / "blocklist.json").value(), blocklist_to_json(now));
  }
}

TEST_F(Store, SnapshotsAreIndependentCopies) {
  auto store = make();
  Config copy = config_snapshot(*store);
  copy.home_country = "SE";
  // The default config's home country is US, so the edit made to the copy never reached the store.
  EXPECT_EQ(config_snapshot(*store).home_country, "US");
  Blocklist rules = blocklist_snapshot(*store);
  rules.countries.push_back("DE");
  EXPECT_TRUE(blocklist_snapshot(*store).countries.empty());
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));  // reading writes nothing
}

TEST_F(Store, FileIsWrittenBeforeTheLockIsReleased) {
  auto store = make();
  std::future<std::pair<Config, std::string>> reader;
  // The mutator runs while update_config holds the write lock, which is what makes the reader
  // started here wait.
  update_config(*store, [&](Config& c) {
    c.home_country = "NO";
    // A reader on another thread waits for the write lock; by the time it gets in, the file
    // must already hold what it sees.
    reader = std::async(std::launch::async, [&] {
      Config seen = config_snapshot(*store);
      return std::make_pair(seen, read_file(dir_ / "config.json").value_or(""));
    });
  });
  // get() waits for the reader's snapshot; had the lock been released before the save, the file
  // could still be missing or older than what the reader saw.
  auto [seen, file] = reader.get();
  EXPECT_EQ(seen.home_country, "NO");
  EXPECT_EQ(file, config_to_json(seen));
}

TEST_F(Store, ChangesStayInMemoryWhenTheFileCannotBeWritten) {
  // A plain file named not-a-folder sits where the store expects a folder, so neither JSON file
  // can be created under it.
  ASSERT_TRUE(write_file_atomic(dir_ / "not-a-folder", "x"));
  SettingsStore store(default_config(), Blocklist{}, dir_ / "not-a-folder" / "config.json",
                      dir_ / "not-a-folder" / "blocklist.json");
  update_config(store, [](Config& c) { c.allowlist_mode = true; });
  toggle_country_block(store, "DE");
  // Neither call throws or aborts on the failed save; the new values are simply kept in memory.
  EXPECT_TRUE(config_snapshot(store).allowlist_mode);
  EXPECT_EQ(blocklist_snapshot(store).countries, std::vector<std::string>{"DE"});
}

TEST_F(Store, DamagedFileIsCopiedAsideBeforeTheFirstSave) {
  const std::string damaged = "{\"home_country\": ";
  ASSERT_TRUE(write_file_atomic(dir_ / "config.json", damaged));
  std::optional<UnreadableFile> found;
  Config loaded = load_config(dir_ / "config.json", found);
  ASSERT_TRUE(found);
  auto store = std::make_shared<SettingsStore>(loaded, Blocklist{}, dir_ / "config.json", dir_ / "blocklist.json",
                                               found, std::nullopt, [] { return kNow; });
  EXPECT_EQ(read_file(dir_ / "config.json").value(), damaged);

  update_config(*store, [](Config& c) { c.log_enabled = false; });
  const fs::path copy = dir_ / "config.json.bad-20270115-080000";
  EXPECT_EQ(read_file(copy).value(), damaged);
  EXPECT_EQ(read_file(dir_ / "config.json").value(), config_to_json(config_snapshot(*store)));
  auto report = unreadable_config(*store);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->copy, copy);
  // The damaged text is 17 characters long and ends with ": ", so the parser runs out of input at
  // column 17.
  EXPECT_EQ(report->error, "EOF while parsing a value at line 1 column 17");

  // Only once: the next save neither copies again nor touches the copy.
  update_config(*store, [](Config& c) { c.log_enabled = true; });
  // The folder holds only config.json and the one copy, because blocklist.json was never saved.
  EXPECT_EQ(files_in_dir(), 2u);
  EXPECT_EQ(read_file(copy).value(), damaged);
}

TEST_F(Store, DamagedFileStaysWhenItCannotBeCopied) {
  ASSERT_TRUE(write_file_atomic(dir_ / "blocklist.json", "x"));
  // A non-empty folder already occupies the name the aside copy would get, so keeping the damaged
  // file aside fails.
  fs::create_directories(dir_ / "blocklist.json.bad-20270115-080000" / "occupied");
  auto store = make({}, std::nullopt, UnreadableFile{dir_ / "blocklist.json", "expected value at line 1 column 1", {}});
  toggle_country_block(*store, "DE");
  // With no copy kept, the save leaves the damaged file as it was, and the change lives only in
  // memory.
  EXPECT_EQ(read_file(dir_ / "blocklist.json").value(), "x");
  EXPECT_EQ(blocklist_snapshot(*store).countries, std::vector<std::string>{"DE"});
  EXPECT_TRUE(unreadable_blocklist(*store)->copy.empty());
}

TEST_F(Store, PoisonedLockIsFatal) {
  auto store = make();
  store->mark_poisoned();
  EXPECT_DEATH(config_snapshot(*store), "settings lock poisoned");
  EXPECT_DEATH(update_blocklist(*store, [](Blocklist&) {}), "settings lock poisoned");
  // try_read reports failure instead of ending the process like the locking calls above.
  EXPECT_FALSE(store->try_read());
}

TEST(DataDir, IsTheFolderOfTheExecutable) {
  // data_dir() must be the folder of the running test binary, whose name differs only by .exe on
  // Windows.
  fs::path dir = data_dir();
#ifdef _WIN32
  EXPECT_TRUE(fs::exists(dir / "config_tests.exe")) << dir;
#else
  EXPECT_TRUE(fs::exists(dir / "config_tests")) << dir;
#endif
}

}  // namespace
}  // namespace hm
