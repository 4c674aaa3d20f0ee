/*
 * Tests config.json. config_to_json writes every key, and parse_config requires home_country,
 * defaults the keys left out, accepts positional arrays and tagged enums, and rejects empty or
 * BOM-prefixed text. load_config writes the defaults to a missing file. A damaged or unreadable
 * one gives the defaults and is reported through the UnreadableFile out-parameter, with the file
 * left unchanged. save_config creates missing folders and reports failure through its result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "config/config.hpp"
#include "platform/files.hpp"
#include "temp_dir.hpp"

namespace hm {
namespace {

namespace fs = std::filesystem;

// The exact file a first start writes; the end-to-end start-up test checks the same file.
const std::string kDefaultConfigText = read_file(HM_SOURCE_DIR "/tests/fixtures/default-config.json").value();

// Holds just four keys, with every other key left to its default; LoadLeavesADamagedFileAlone
// shows that dropping home_country makes the text unreadable.
const char* const kRequiredOnly =
    R"({"home_country": "DE", "poll_interval_ms": 0, "log_enabled": false, "auto_refresh_feeds": true})";

class ConfigLoadSave : public TempDirTest {};

TEST(ConfigFile, DefaultConfigIsWrittenExactly) { EXPECT_EQ(config_to_json(default_config()), kDefaultConfigText); }

TEST(ConfigFile, AbsentKeysTakeTheirDefaults) {
  auto c = parse_config(kRequiredOnly);
  ASSERT_TRUE(c) << c.error().text();
  Config expected;
  expected.home_country = "DE";
  expected.poll_interval_ms = 0;
  expected.auto_refresh_feeds = true;
  EXPECT_EQ(*c, expected);
  // An absent trusted_publishers gives the default list, but an explicit [] stays empty, as the
  // next test shows.
  EXPECT_EQ(c->trusted_publishers, DEFAULT_TRUSTED_PUBLISHERS);
  EXPECT_EQ(c->baseline, BaselineCfg{});
  // Saving writes every key.
  std::string text = config_to_json(*c);
  for (const char* key : {"\"persistent_rules\"", "\"window\": null", "\"preferred_monitor_name\": null",
                          "\"blocked_publishers\": []"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
}

TEST(ConfigFile, ReadsValuesAndForms) {
  auto empty_trusted = parse_config(
      R"({"home_country": "DE", "poll_interval_ms": 5, "log_enabled": true, "auto_refresh_feeds": false, "trusted_publishers": []})");
  ASSERT_TRUE(empty_trusted);
  EXPECT_TRUE(empty_trusted->trusted_publishers.empty());

  // Positional order starts home_country, poll_interval_ms, log_enabled, auto_refresh_feeds; the
  // missing rest take defaults.
  auto positional = parse_config(R"(["DE", 500, true, false])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->home_country, "DE");
  EXPECT_EQ(positional->poll_interval_ms, 500u);
  EXPECT_TRUE(positional->log_enabled);
  EXPECT_EQ(positional->trusted_publishers, DEFAULT_TRUSTED_PUBLISHERS);

  // The seventh element is the baseline as its own positional array, with its +02:00 time
  // converted to UTC. The window array gives four numbers, so the placement's fifth member stays
  // false.
  auto nested_positional = parse_config(
      R"(["DE", 500, true, false, false, true, ["Learning", "2026-05-01T10:00:00+02:00", 3], true, false, false,)"
      R"( false, null, null, [], ["Evil*"], "Ignore", [1.5, 2, 1440, 900.25], false, 2, "DISPLAY2"])");
  ASSERT_TRUE(nested_positional) << nested_positional.error().text();
  EXPECT_EQ(nested_positional->baseline.mode, BaselineMode::Learning);
  EXPECT_EQ(format_rfc3339(*nested_positional->baseline.learn_until), "2026-05-01T08:00:00Z");
  EXPECT_EQ(nested_positional->baseline.learn_days, 3u);
  EXPECT_EQ(nested_positional->baseline.policy_new_port, PolicyAction::Ignore);
  EXPECT_EQ(nested_positional->window, (WindowPlacement{1.5f, 2.0f, 1440.0f, 900.25f, false}));
  EXPECT_EQ(nested_positional->preferred_monitor_index, 2u);

  auto window = parse_config(
      R"({"home_country": "DE", "poll_interval_ms": 5, "log_enabled": true, "auto_refresh_feeds": false,)"
      R"( "window": {"x": 10, "y": -20.5, "w": 800, "h": 600}, "baseline": {"mode": {"Enforcing": null}}})");
  ASSERT_TRUE(window) << window.error().text();
  EXPECT_EQ(window->window, (WindowPlacement{10.0f, -20.5f, 800.0f, 600.0f, false}));
  EXPECT_EQ(window->baseline.mode, BaselineMode::Enforcing);

  // Empty text, whitespace only and a UTF-8 byte-order mark before {} are all rejected.
  for (const char* bad : {"", "  \n\t ", "\xEF\xBB\xBF{}"}) EXPECT_FALSE(parse_config(bad)) << bad;
}

TEST(ConfigFile, RoundTripsEveryField) {
  Config c = default_config();
  c.home_country = "SE";
  // The largest 64-bit value; below, 3.4028235e38f is the largest float, and -1920.0 is written
  // with its ".0".
  c.poll_interval_ms = 18446744073709551615ull;
  c.persistent_rules = true;
  c.baseline.mode = BaselineMode::Learning;
  c.baseline.learn_until = UtcTime{1'800'000'000, 120'000'000};
  c.baseline.learn_days = 30;
  c.baseline.policy_new_app = PolicyAction::Ignore;
  c.last_lokar_update = UtcTime{1'700'000'000, 0};
  c.last_feeds_update = UtcTime{1'700'000'001, 123'400};
  c.trusted_publishers = {"A*", "*"};
  c.blocked_publishers = {"Bad \"Co\"\\Ltd"};
  c.policy_trusted_publisher = PolicyAction::BlockNotify;
  c.window = WindowPlacement{-1920.0f, 0.1f, 1440.0f, 3.4028235e38f, true};
  c.remember_window_position = false;
  c.preferred_monitor_index = 4294967295u;
  // Quotes, a newline, a tab and 0x01 are escaped, while é is written as raw UTF-8 bytes.
  c.preferred_monitor_name = std::string("Screen \"1\"\nline\t\x01/\xC3\xA9");
  std::string text = config_to_json(c);
  EXPECT_NE(text.find(R"("preferred_monitor_name": "Screen \"1\"\nline\t\u0001/é")"), std::string::npos);
  EXPECT_NE(text.find(R"("learn_until": "2027-01-15T08:00:00.120Z")"), std::string::npos);
  EXPECT_NE(text.find("\"x\": -1920.0,"), std::string::npos);
  auto back = parse_config(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
  // Writing the parsed record again gives the same text, so nothing is lost or reformatted in a
  // round trip.
  EXPECT_EQ(config_to_json(*back), text);
}

TEST(ConfigFile, NonFinitePlacementIsSavedAsNoPlacement) {
  Config c = default_config();
  for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    // A width that is infinite or NaN makes the writer write "window": null, which reads back as
    // no placement at all.
    c.window = WindowPlacement{0.0f, 0.0f, bad, 600.0f, true};
    std::string text = config_to_json(c);
    EXPECT_NE(text.find("\"window\": null,"), std::string::npos);
    auto back = parse_config(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_FALSE(back->window);
  }
}

TEST_F(ConfigLoadSave, LoadCreatesAMissingFileWithTheDefaults) {
  fs::path path = dir_ / "sub" / "config.json";
  std::optional<UnreadableFile> unreadable;
  // The out-parameter stays empty because a missing file is created, not reported.
  Config c = load_config(path, unreadable);
  EXPECT_EQ(c, default_config());
  EXPECT_FALSE(unreadable);
  EXPECT_EQ(read_file(path).value(), kDefaultConfigText);
}

TEST_F(ConfigLoadSave, LoadLeavesADamagedFileAlone) {
  fs::path path = dir_ / "config.json";
  const std::string damaged = R"({"poll_interval_ms": 1, "log_enabled": true, "auto_refresh_feeds": false})";
  ASSERT_TRUE(write_file_atomic(path, damaged));
  std::optional<UnreadableFile> unreadable;
  Config c = load_config(path, unreadable);
  EXPECT_EQ(c, default_config());
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->path, path);
  // The message names the missing key and the line and column where parsing stopped.
  EXPECT_EQ(unreadable->error, "missing field `home_country` at line 1 column 73");
  // copy is empty and only one file is in the folder: no copy is made beside a damaged config.
  EXPECT_TRUE(unreadable->copy.empty());
  EXPECT_EQ(read_file(path).value(), damaged);
  EXPECT_EQ(files_in_dir(), 1u);

  // A config.json that cannot be read at all (here a folder) gives the defaults too.
  fs::path folder = dir_ / "as-folder.json";
  fs::create_directories(folder);
  // The same out-parameter is reused; a folder cannot be read as a file, so it is set again, and
  // the folder is left in place.
  Config from_folder = load_config(folder, unreadable);
  EXPECT_EQ(from_folder, default_config());
  EXPECT_TRUE(unreadable);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(ConfigLoadSave, LoadReadsAGoodFileWithoutWritingIt) {
  fs::path path = dir_ / "config.json";
  ASSERT_TRUE(write_file_atomic(path, kRequiredOnly));
  // The one-argument form; the text afterwards is byte for byte what was written, so a good file
  // is not rewritten with the keys it lacks.
  Config c = load_config(path);
  EXPECT_EQ(c.home_country, "DE");
  EXPECT_EQ(read_file(path).value(), kRequiredOnly);
}

TEST_F(ConfigLoadSave, SaveCreatesTheFolderAndReportsFailure) {
  fs::path path = dir_ / "a" / "b" / "config.json";
  ASSERT_TRUE(save_config(path, default_config()));
  EXPECT_EQ(read_file(path).value(), kDefaultConfigText);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

#ifndef _WIN32
  // A folder without write permission (Windows keeps no such bit on folders).
  if (::geteuid() != 0) {
    // Leaves dir_ readable and searchable but not writable, so the "c" folder cannot be created.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(save_config(dir_ / "c" / "config.json", default_config()));
  }
#endif
  // A path below a regular file cannot be created, whatever the permissions.
  EXPECT_FALSE(save_config(path / "below-a-file" / "config.json", default_config()));
}

}  // namespace
}  // namespace hm
