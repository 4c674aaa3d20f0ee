/*
 * Drives open_engine and close_engine on a WfpEngine wired to the fixture's simulated engine,
 * checking which objects they leave in the store, how each failing call is reported and what the
 * next call retries. The engine and the assertions share the same sim, so its call counts and
 * stored objects show exactly what the session did. Other cases cover a session kept waiting on
 * another session's transaction, running with no engine at all, and a callback context that must
 * outlive a failed unsubscribe.
 */
#include "wfp/wfp_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "wfp/filter_removal.hpp"
#include "wfp_fixture.hpp"

namespace hm {
namespace {

class WfpSessionTest : public testing::WfpFixture {
 protected:
  // Uses the fixture's sim unless another engine is passed, and keeps the receiving end of the
  // block-event channel so tests can see what the net-event callback sends.
  std::unique_ptr<WfpEngine> make_engine(bool persistent, std::shared_ptr<WfpEngineSim> engine = nullptr) {
    auto [tx, rx] = make_channel<BlockEvent>();
    receiver = std::move(rx);
    return std::make_unique<WfpEngine>(engine ? engine : sim, std::move(tx), persistent);
  }
  Receiver<BlockEvent> receiver;
};

TEST_F(WfpSessionTest, OpensTheSessionWithProviderSublayerAndSubscription) {
  auto engine = make_engine(false);
  ASSERT_TRUE(open_engine(*engine));
  EXPECT_TRUE(engine->engine);
  EXPECT_TRUE(engine->subscribed);
  EXPECT_TRUE(engine->callback_context);
  EXPECT_TRUE(sim->collecting_net_events());

  auto providers = sim->stored_providers();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(to_string(providers[0].key), "{6a1b2d57-7f1a-4f1a-b4ec-f9b2d6c54a01}");
  EXPECT_EQ(providers[0].display_name, "Harrowmark");
  EXPECT_EQ(providers[0].description, "Country-level outbound block");
  EXPECT_FALSE(providers[0].persistent);
  auto sublayers = sim->stored_sublayers();
  ASSERT_EQ(sublayers.size(), 1u);
  EXPECT_EQ(to_string(sublayers[0].key), "{7c2d4e68-8f2b-4a2b-c5fd-0ac3e7d65b02}");
  EXPECT_EQ(sublayers[0].display_name, "Harrowmark sublayer");
  EXPECT_EQ(sublayers[0].description, "Harrowmark sublayer");
  EXPECT_EQ(sublayers[0].provider_key, PROVIDER_KEY);
  EXPECT_EQ(sublayers[0].weight, 0xF000);

  // Open once: later calls reuse the session.
  ASSERT_TRUE(open_engine(*engine));
  // Neither EngineOpen nor NetEventSubscribe ran a second time, so the handle and subscription
  // from the first open are reused.
  EXPECT_EQ(sim->call_count(WfpCall::EngineOpen), 1u);
  EXPECT_EQ(sim->call_count(WfpCall::NetEventSubscribe), 1u);

  // The session is dynamic: closing it takes provider and sublayer away.
  close_engine(*engine);
  EXPECT_FALSE(engine->engine);
  EXPECT_FALSE(engine->subscribed);
  EXPECT_FALSE(engine->callback_context);
  EXPECT_TRUE(sim->stored_providers().empty());
  EXPECT_TRUE(sim->stored_sublayers().empty());
  EXPECT_EQ(sim->open_sessions(), 0u);
}

TEST_F(WfpSessionTest, PersistentRunsKeepTheirObjectsAndFindThemAgain) {
  {
    // With persistent set, provider and sublayer are stored as persistent, so they outlive the
    // session that closes when first is destroyed.
    auto first = make_engine(true);
    ASSERT_TRUE(open_engine(*first));
  }  // the worker ends: the session closes
  EXPECT_EQ(sim->open_sessions(), 0u);
  ASSERT_EQ(sim->stored_providers().size(), 1u);
  EXPECT_TRUE(sim->stored_providers()[0].persistent);

  // A second start in another process finds them: already there counts as success.
  auto again = make_engine(true, make_sim());
  EXPECT_TRUE(open_engine(*again));
}

TEST_F(WfpSessionTest, AFailedOpenIsTriedAgainByTheNextCall) {
  // Only the first EngineOpen fails, with status 5; nothing from the failure is kept, so the
  // second open_engine calls EngineOpen again.
  sim->fail_call(WfpCall::EngineOpen, 1, 5);
  auto engine = make_engine(false);
  auto result = open_engine(*engine);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "FwpmEngineOpen0 failed: 0x00000005");
  EXPECT_FALSE(engine->engine);
  EXPECT_TRUE(open_engine(*engine));
  EXPECT_EQ(sim->call_count(WfpCall::EngineOpen), 2u);
}

TEST_F(WfpSessionTest, TheNetEventOptionMayFail) {
  // A failing SetOption does not fail the open, so setting the net-event option is best effort.
  sim->fail_call(WfpCall::SetOption, 1, 0x80320013);
  auto engine = make_engine(false);
  EXPECT_TRUE(open_engine(*engine));
}

TEST_F(WfpSessionTest, ProviderAndSublayerFailuresAreReportedWithTheirCall) {
  auto engine = make_engine(false);
  sim->fail_call(WfpCall::ProviderAdd, 1, 0x80320016);
  auto result = open_engine(*engine);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (WfpError{WfpErrorKind::ProviderAdd, 0x80320016}));
  // The handle opened before ProviderAdd failed is kept, so later retries resume at provider and
  // sublayer and EngineOpen runs once in all.
  EXPECT_TRUE(engine->engine);  // open from here on

  sim->fail_call(WfpCall::SublayerAdd, 1, 0x80320005);
  result = open_engine(*engine);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "FwpmSubLayerAdd0 failed: 0x80320005");

  EXPECT_TRUE(open_engine(*engine));
  EXPECT_EQ(sim->call_count(WfpCall::EngineOpen), 1u);
  EXPECT_TRUE(engine->subscribed);
}

TEST_F(WfpSessionTest, ASubscriptionFailureIsReportedOnceAndTheRunGoesOnWithoutDrops) {
  // After the failed subscribe, the next open_engine succeeds without subscribing again:
  // subscribed stays false and NetEventSubscribe ran once.
  sim->fail_call(WfpCall::NetEventSubscribe, 1, 0x8032000C);
  auto engine = make_engine(false);
  auto result = open_engine(*engine);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "FwpmNetEventSubscribe0 failed: 0x8032000C");
  EXPECT_FALSE(engine->callback_context);
  EXPECT_TRUE(open_engine(*engine));
  EXPECT_FALSE(engine->subscribed);
  EXPECT_EQ(sim->call_count(WfpCall::NetEventSubscribe), 1u);
}

TEST_F(WfpSessionTest, ProtectionComesBackAfterRemoveAllRulesUnderARunningSession) {
  auto engine = make_engine(false);
  ASSERT_TRUE(open_engine(*engine));
  // remove_all_rules takes the provider away even while this session stays open.
  ASSERT_TRUE(remove_all_rules(sim.get()));
  EXPECT_TRUE(sim->stored_providers().empty());

  // The next apply's preparation puts provider and sublayer back, so its filters can be added.
  ASSERT_TRUE(open_engine(*engine));
  EXPECT_EQ(sim->stored_providers().size(), 1u);
  EXPECT_EQ(sim->stored_sublayers().size(), 1u);
  std::uint64_t id = 0;
  // The filter names the program's sublayer and provider, so this add succeeds only because
  // open_engine put both back.
  EXPECT_EQ(sim->filter_add(*engine->engine, testing::program_filter(LAYER_ALE_AUTH_CONNECT_V4, "f"), id), 0u);
}

// The worker's session waits for another session's transaction up to its limit at a time: past
// it the status says so, and the call is made again until the transaction ends; once installing
// stops, the timeout is the answer.
TEST_F(WfpSessionTest, ASessionKeptWaitingSaysSoAndGoesOnOnceItsTurnComes) {
  // The worker's session options carry WORKER_TXN_WAIT_MS as their transaction wait limit.
  EXPECT_EQ(worker_session(false).txn_wait_timeout_ms, WORKER_TXN_WAIT_MS);
  WfpStatus status;
  auto engine = make_engine(false);
  engine->status = &status;
  const WfpSessionHandle other = testing::open_session(*sim, true, "other");
  // The other session holds an open transaction, so the worker's open has to wait for it.
  ASSERT_EQ(sim->transaction_begin(other), 0u);
  std::expected<void, WfpError> opened;
  std::thread worker([&] { opened = open_engine(*engine); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 5 ms for up to 60 seconds until the worker reports that it is waiting.
  while (!status.waiting_for_engine && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(status.waiting_for_engine);
  ASSERT_EQ(sim->transaction_commit(other), 0u);
  worker.join();
  EXPECT_TRUE(opened);
  EXPECT_FALSE(status.waiting_for_engine);

  ASSERT_EQ(sim->transaction_begin(other), 0u);
  // Once installing has stopped, a wait that runs out returns the timeout status instead of trying
  // again, and the waiting flag is cleared.
  status.stop_installing();
  EXPECT_EQ(remove_own_filters(*engine).error().status, wfp_code::timeout);
  EXPECT_FALSE(status.waiting_for_engine);
  EXPECT_EQ(sim->transaction_abort(other), 0u);
}

TEST_F(WfpSessionTest, WithoutAnEngineEverythingIsUnsupported) {
  auto [tx, rx] = make_channel<BlockEvent>();
  // A null engine pointer makes every operation report a default WfpError, which renders as the
  // Unsupported text.
  WfpEngine engine(nullptr, std::move(tx), false);
  auto result = open_engine(engine);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "WFP not supported on this platform");
  EXPECT_EQ(remove_all_rules(nullptr).error(), WfpError{});
  EXPECT_EQ(count_leftover_persistent(nullptr), 0u);
}

TEST_F(WfpSessionTest, AContextThatTheEngineWouldNotReleaseIsNeverFreed) {
  auto engine = make_engine(false);
  ASSERT_TRUE(open_engine(*engine));
  void* context = engine->callback_context.get();
  // Unsubscribe fails, so close_engine lets go of the context pointer without freeing it.
  sim->fail_call(WfpCall::NetEventUnsubscribe, 1, 0x80320010);
  close_engine(*engine);
  EXPECT_FALSE(engine->callback_context);
  // The engine may still call back with it; it must still be valid.
  const std::uint64_t none[] = {1};
  static_cast<NetEventContext*>(context)->own_filter_ids->replace(none);
  WfpNetEvent event;
  event.classify_drop = WfpClassifyDrop{1, 48};
  // Fed the released context, on_net_event still delivers a BlockEvent on the channel, so the
  // context's memory is still intact.
  on_net_event(context, &event);
  EXPECT_TRUE(receiver.try_recv());
}

}  // namespace
}  // namespace hm
