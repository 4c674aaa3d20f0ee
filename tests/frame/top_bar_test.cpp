// The top bar through whole frames: the protection status, the rule counts, the badge and the
// toolbar's buttons.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../support/app_fixture.hpp"
#include "../support/frame_helpers.hpp"
#include "app/app_lists.hpp"
#include "config/watch_entry.hpp"

namespace hm {
namespace {

using namespace std::chrono_literals;
using test::drew;
// The bars size themselves to their contents, so a frame has drawn them before a test runs.
class TopBar : public test::AppFixture {
 protected:
  void SetUp() override { run_frame(); }
};

// One row of the status table; apply_failed picks whether the row records an apply failure or an
// apply success.
struct StatusCase {
  bool applying, paused, apply_failed;
  std::uint32_t filters;
  const char* word;
};

TEST_F(TopBar, TheStatusWordFollowsTheWorkersCellsInOrder) {
  update_blocklist(*app.settings, [](Blocklist& b) { b.countries = {"DE", "FR"}; });
  // The rows give the order of precedence: applying beats paused, paused beats a failed apply, and
  // only with none of these does the filter count choose between the last two words.
  const StatusCase cases[] = {
      {true, true, true, 9, "Applying filters…"},
      {false, true, true, 9, "Paused"},
      {false, false, true, 9, "Apply failed"},
      {false, false, false, 9, "Protection active"},
      {false, false, false, 0, "Monitoring only"},  // although the rule set lists countries
  };
  for (const StatusCase& c : cases) {
    app.wfp.status->applying = c.applying;
    app.wfp.status->paused = c.paused;
    app.wfp.status->filter_count = c.filters;
    // Recording a success wipes the failure the row before recorded; the "Protection active" row
    // depends on that.
    if (c.apply_failed)
      app.wfp.status->record_apply_failure("FwpmFilterAdd0 failed: 0x80320009");
    else
      app.wfp.status->record_apply_success();
    const std::string drawn = run_frame();
    // The count after the word is of countries in the rule set, two here, whatever the status word
    // is.
    EXPECT_TRUE(drew(drawn, std::string("Harrowmark ") + c.word + " · 2 countries")) << drawn;
  }
}

TEST_F(TopBar, AnEngineThatDoesNotFilterIsNeverShownAsProtecting) {
  update_blocklist(*app.settings, [](Blocklist& b) { b.countries = {"DE", "FR"}; });
  // Once the engine does not filter, neither a nonzero filter count nor the paused cell changes
  // the word.
  app.wfp.status->set_not_filtering("no rights to filter (stand-in engine)");
  app.wfp.status->filter_count = 9;
  EXPECT_TRUE(drew(run_frame(), "Harrowmark Not filtering · 2 countries"));
  app.wfp.status->paused = true;
  EXPECT_TRUE(drew(run_frame(), "Harrowmark Not filtering · 2 countries"));
}

TEST_F(TopBar, ThePillCountsRulesAndFiltersAndShowsTheAllowlistBadgeWhileOn) {
  const UtcTime now = utc.now();
  update_blocklist(*app.settings, [&](Blocklist& b) {
    b.countries = {"DE", "FR", "CN"};
    b.asns = {64500};
    // One entry with the watch policy and one with block_all: the pill counts both as "2 watched".
    add_watch_entry(b, "/usr/bin/a", AppRuleKind::Exe, WatchPolicy::watch(), now);
    add_watch_entry(b, "/usr/bin/b", AppRuleKind::Exe, WatchPolicy::block_all(), now);
  });
  app.wfp.status->filter_count = 12345;
  std::string drawn = run_frame();
  // The ASN list is counted as "ISPs blocked", and the filter count is shown in full however wide
  // it is.
  EXPECT_TRUE(drew(drawn, "· 3 countries · 1 ISPs blocked · 2 watched · 12345 WFP filters Clear WFP")) << drawn;

  // While allowlist mode is on, the badge sits right after the filter count; once it is off again
  // no badge is drawn.
  update_config(*app.settings, [](Config& c) { c.allowlist_mode = true; });
  drawn = run_frame();
  EXPECT_TRUE(drew(drawn, "· 12345 WFP filters Allowlist mode")) << drawn;
  update_config(*app.settings, [](Config& c) { c.allowlist_mode = false; });
  EXPECT_FALSE(drew(run_frame(), "Allowlist mode"));
}

TEST_F(TopBar, AClickOnThePillOpensTheBlockedTab) {
  // "##pill" names the pill by its ID alone, as its visible text changes with the counts.
  click("##pill");
  EXPECT_EQ(app.current_tab, MainTab::Blocked);
}

TEST_F(TopBar, TheToolbarRunsRightToLeftWithTheStatusTextAtItsLeftEnd) {
  std::string drawn = run_frame();
  // The drawn text reads left to right, so the buttons laid out from the right edge appear with
  // About last.
  EXPECT_TRUE(drew(drawn, "WFP filters Clear WFP Apply now Pause blocking Update Lokar Update threat lists Settings About"))
      << drawn;
  // A status line is drawn between the filter count and the first button, at the toolbar's left
  // end.
  app.status_line = "WFP: cleared";
  drawn = run_frame();
  EXPECT_TRUE(drew(drawn, "WFP filters WFP: cleared Clear WFP Apply now")) << drawn;
  // Settings must end before About begins, so the two never overlap.
  EXPECT_LT(ui.find("Settings")->max.x, ui.find("About")->min.x);
}

TEST_F(TopBar, EveryControlHasItsHoverTextDisabledOnesToo) {
  // Disabled controls, such as "Apply now" with nothing to apply, still show their hover text.
  const std::pair<const char*, const char*> cases[] = {
      {"About", "Version, build date, and attributions."},
      {"Settings", "Open the preferences dialog (allowlist, baseline, publishers, updates)."},
      {"Update threat lists", "Download Spamhaus / FireHOL threat lists now."},
      {"Update Lokar", "Fetch a newer DB-IP country / ASN table (not yet implemented)."},
      {"Pause blocking", "Temporarily remove all WFP filters without discarding the blocklist."},
      {"Apply now", "Nothing to apply — the engine already reflects the current blocklist."},
      {"Clear WFP", "Remove every WFP filter without touching the blocklist."},
      {"##pill", "Click to open the Blocked tab."},
  };
  for (const auto& [label, hover] : cases) {
    const std::string drawn = test::drawn_while_hovering(*this, label);
    EXPECT_TRUE(drew(drawn, hover)) << label << "\n" << drawn;
  }
}

TEST_F(TopBar, ButtonsOpenWindowsAndCommandTheWorkerWithoutWaiting) {
  click("About");
  click("Settings");
  EXPECT_TRUE(app.show_about);
  EXPECT_TRUE(app.show_settings);

  click("Update Lokar");
  EXPECT_EQ(app.status_line, "Lokar update not implemented yet");

  click("Pause blocking");
  EXPECT_EQ(app.status_line, "WFP: paused");
  click("Clear WFP");
  EXPECT_EQ(app.status_line, "WFP: cleared");
  // sent_commands drains what was sent, which is why the later call after Resume finds a single
  // command.
  auto commands = sent_commands();
  // Pause and Clear each send exactly one command, in click order, and each sets the status line
  // at once rather than waiting for the worker.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Pause>(commands[0].command));
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Clear>(commands[1].command));

  // The label follows the paused cell, and the click sends what the label says.
  app.wfp.status->paused = true;
  run_frame();
  EXPECT_FALSE(ui.has("Pause blocking"));
  click("Resume");
  EXPECT_EQ(app.status_line, "WFP: resuming");
  commands = sent_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WfpCommand::Resume>(commands[0].command));
}

// The worker flips the paused cell whenever it likes, also while a frame draws the toolbar:
// whatever label a click landed on, the command sent is the one that label names.
TEST_F(TopBar, ThePauseButtonSendsWhatItsLabelSaidWhileTheCellChangesUnderIt) {
  // The thread toggles the paused cell as fast as it can until stop is set, so the label can
  // change between any two frames.
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) app.wfp.status->paused = !app.wfp.status->paused;
  });
  int clicks = 0;
  // At most 300 attempts, ending early once 40 clicks have each sent a command.
  for (int attempt = 0; attempt < 300 && clicks < 40; ++attempt) {
    run_frame();
    // The label is read from the frame just drawn; by the frame that releases the click it may
    // already be the other one.
    const char* label = ui.has("Resume") ? "Resume" : "Pause blocking";
    const std::string drawn = click(label);
    const std::vector<std::string> sent = sent_command_kinds();
    // When the label changes between press and release, no button sees a whole click and nothing
    // is sent.
    if (sent.empty()) continue;  // the label changed between pressing and letting go
    ++clicks;
    ASSERT_EQ(sent.size(), 1u);
    // The releasing frame drew one of the two labels; the click was on that one.
    const bool drew_resume = drew(drawn, "Resume");
    // Exactly one of the two labels is in the releasing frame, and the command sent must be the
    // one that label names.
    EXPECT_NE(drew_resume, drew(drawn, "Pause blocking"));
    EXPECT_EQ(sent[0], drew_resume ? "Resume" : "Pause") << drawn;
  }
  stop = true;
  worker.join();
  // Without a single counted click the loop would have proved nothing.
  EXPECT_GT(clicks, 0);
}

TEST_F(TopBar, ApplyNowIsEnabledWhileTheEngineDoesNotReflectTheRuleSet) {
  // Right after start the engine already reflects the rule set, so the button does nothing: no
  // command, no status line.
  click("Apply now");
  EXPECT_TRUE(sent_commands().empty());
  EXPECT_EQ(app.status_line, "");

  // After "Clear WFP" until something applies the rules again.
  for (const char* way_back : {"Apply now (pending)", "a rule change"}) {
    click("Clear WFP");
    run_frame();
    // After "Clear WFP" the label reads "Apply now (pending)" and its hover text says what the
    // click would do.
    EXPECT_TRUE(drew(test::drawn_while_hovering(*this, "Apply now (pending)"),
                     "Push the current blocklist to the WFP engine."));
    if (std::string_view(way_back) == "a rule change") {
      request_apply(app);
    } else {
      click(way_back);
      EXPECT_EQ(app.status_line, "WFP: applying");
    }
    // Either way the worker receives the Clear, then the Apply, and the pending label is gone in
    // the next frame.
    EXPECT_EQ(sent_command_kinds(), (std::vector<std::string>{"Clear", "Apply"})) << way_back;
    run_frame();
    EXPECT_FALSE(ui.has("Apply now (pending)")) << way_back;
  }

  // After a failed apply.
  app.wfp.status->record_apply_failure("FwpmFilterAdd0 failed: 0x80320009");
  run_frame();
  click("Apply now (pending)");
  EXPECT_EQ(sent_command_kinds(), std::vector<std::string>{"Apply"});
  EXPECT_FALSE(app.apply_pending);
}

// Answers every download after the test lets it, failing the URLs given.
class GatedHttps final : public HttpsClient {
 public:
  // An empty failing string fails no URL; otherwise any URL containing it fails.
  explicit GatedHttps(std::string failing) : failing_(std::move(failing)) {}
  std::expected<HttpResponse, std::string> get(const std::string& url, const std::vector<HttpHeader>&) const override {
    // The count rises before the wait, so a test can see that a request has started while the gate
    // is still shut.
    ++requests;
    // Every request blocks here until open() is called; the shared future lets any number of
    // callers wait on the one promise.
    gate_.wait();
    if (!failing_.empty() && url.find(failing_) != std::string::npos) return std::unexpected("connection refused");
    // Every answer that does not fail is a 200 whose body is an empty JSON array.
    return HttpResponse{200, {}, "[]"};
  }
  // A promise can be fulfilled only once, so open() may be called once per client.
  void open() { opener_.set_value(); }
  mutable std::atomic<int> requests{0};

 private:
  std::string failing_;
  std::promise<void> opener_;
  // This initializer uses opener_, which is declared just above, so the promise exists before its
  // future is taken.
  std::shared_future<void> gate_ = opener_.get_future().share();
};

class ThreatListUpdate : public TopBar {
 protected:
  // Frames until the status line changes, for at most 10 s.
  std::string frames_until_status_changes() {
    const std::string before = app.status_line;
    // 1000 rounds of 10 ms give the ten seconds; if nothing changes in that time, the unchanged
    // status line is returned.
    for (int i = 0; i < 1000 && app.status_line == before; ++i) {
      std::this_thread::sleep_for(10ms);
      run_frame();
    }
    return app.status_line;
  }
};

TEST_F(ThreatListUpdate, DownloadsRunAsideWhileTheWindowGoesOnAndTheButtonWaits) {
  auto https = std::make_shared<GatedHttps>("drop_v6");
  app.platform.https = https;
  app.feed_sources = builtin_feeds();
  run_frame();
  click("Update threat lists");
  // Waits up to five seconds for the first download to reach the gate.
  for (int i = 0; i < 500 && https->requests == 0; ++i) std::this_thread::sleep_for(10ms);

  // The server is silent: frames go on, and a second click starts nothing.
  run_frame();
  // The first update is still waiting on the server: the second click sets no status line, and no
  // second request starts.
  click("Update threat lists");
  EXPECT_EQ(app.status_line, "");
  EXPECT_EQ(https->requests, 1);

  https->open();
  // "drop_v6" is part of the Spamhaus DROP v6 URL only, so of the three enabled lists one fails
  // and two succeed.
  EXPECT_EQ(frames_until_status_changes(), "threat feeds: 2 ok, 1 failed (Spamhaus DROP v6: connection refused)");
  EXPECT_EQ(https->requests, 3);  // the three enabled lists, FireHOL is off
  // Only the two lists that downloaded get a fetch time; the failed one and the disabled one keep
  // none.
  EXPECT_EQ(app.feed_sources[0].fetched_at, utc.now());
  EXPECT_EQ(app.feed_sources[1].fetched_at, utc.now());
  EXPECT_FALSE(app.feed_sources[2].fetched_at);
  EXPECT_FALSE(app.feed_sources[3].fetched_at);
  // A successful list is written under the data folder's feeds directory.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "feeds" / "spamhaus-drop-v4.json"));
}

TEST_F(ThreatListUpdate, WithNoListEnabledBothCountsAreZero) {
  app.feed_sources = builtin_feeds();
  for (FeedSource& source : app.feed_sources) source.enabled = false;
  run_frame();
  click("Update threat lists");
  // With nothing to download the update still ends and reports both counts as zero.
  EXPECT_EQ(frames_until_status_changes(), "threat feeds: 0 ok, 0 failed");
}

}  // namespace
}  // namespace hm
