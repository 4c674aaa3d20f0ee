// The texts of the "Watch & Alerts" tab that follow from values alone: the learning
// progress, the snapshot state, the entry id of a deviation alert, the shortened organisation.
#include <gtest/gtest.h>

#include "app/alert_actions.hpp"
#include "app/baseline_actions.hpp"
#include "app/watch_list.hpp"

namespace hm {
namespace {

constexpr UtcTime NOW{1'800'000'000, 0};

TEST(LearningProgress, TextAndFillFollowTheTimeLeft) {
  struct Case {
    std::int64_t left_secs;
    std::uint32_t days;
    std::string text;
    float fill;
  };
  const Case cases[] = {
      {36 * 3600, 7, "1d 12h", 1.0f - 36.0f / 168.0f},
      {90 * 60, 7, "1h 30m", 1.0f - 1.5f / 168.0f},
      {59, 1, "0m", 1.0f - 59.0f / 86400.0f},
      {0, 7, "learning complete", 1.0f},
      {-5000, 7, "learning complete", 1.0f},
      {3 * 86400, 0, "3d 0h", 0.0f},  // days 0 count as one, and the fill never goes below empty
  };
  for (const Case& c : cases) {
    const LearningProgress p = learning_progress(add_seconds(NOW, c.left_secs), c.days, NOW);
    EXPECT_EQ(p.text, c.text) << c.left_secs;
    EXPECT_NEAR(p.fill, c.fill, 1e-6) << c.left_secs;
  }
  // Part of a second left is no whole minute, and no whole second either.
  EXPECT_EQ(learning_progress(UtcTime{NOW.secs, 500'000'000}, 7, NOW).text, "learning complete");
}

TEST(SnapshotState, SaysWhetherTheEntryHasASnapshotAndHowLongItStillLearns) {
  WatchEntry entry;
  EXPECT_EQ(snapshot_state_text(entry, NOW), "no snapshot");
  start_snapshot(entry, NOW);
  EXPECT_EQ(snapshot_state_text(entry, NOW), "learning 10:00 left");
  EXPECT_EQ(snapshot_state_text(entry, add_seconds(NOW, 595)), "learning 0:05 left");
  EXPECT_EQ(snapshot_state_text(entry, UtcTime{NOW.secs + 599, 900'000'000}), "learning 0:00 left");
  // Due but not yet closed by the frame: already shown as frozen.
  entry.snapshot->remotes = {parse_ip("1.2.3.4").value(), parse_ip("2001:db8::1").value()};
  EXPECT_EQ(snapshot_state_text(entry, add_seconds(NOW, 600)), "frozen 2 dests");
}

TEST(DeviationEntryId, OnlyTheUnlabelledFormWithADecimalIdCounts) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"[watch #7] new port 8080", 7},
      {"[watch #+7] new port 8080", 7},
      {"[watch #18446744073709551615] x", 18446744073709551615u},
      {"[watch #18446744073709551616] x", std::nullopt},
      {"[watch #] x", std::nullopt},
      {"[watch #+] x", std::nullopt},
      {"[watch #-7] x", std::nullopt},
      {"[watch #7x] x", std::nullopt},
      {"[watch # 7] x", std::nullopt},
      {"[watch #7 new port", std::nullopt},
      {"[watch:7] new port 8080", std::nullopt},
      {"x [watch #7] y", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(deviation_entry_id(c.text), c.id) << c.text;
}

TEST(ShortenedOrg, CutsAfterTwentyFourCharactersNotBytes) {
  EXPECT_EQ(shortened_org("abcdefghijklmnopqrstuvwx"), "abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(shortened_org("abcdefghijklmnopqrstuvwxy"), "abcdefghijklmnopqrstuvwx…");
  const std::string umlauts = "ÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜ";  // 24 characters, 48 bytes
  EXPECT_EQ(shortened_org(umlauts), umlauts);
  EXPECT_EQ(shortened_org(umlauts + "ä"), umlauts + "…");
}

}  // namespace
}  // namespace hm
