/*
 * Checks how on_net_event turns engine net events into BlockEvent messages: a classify drop by one
 * of the program's own filters, or a count of lost drops, is sent on a channel, and anything else
 * is ignored. The fixture builds a NetEventContext from a channel's sender and a shared
 * OwnFilterIds set holding 7 and 8. Each test calls on_net_event directly and drains the receiver
 * with try_recv, so an empty receiver proves nothing was sent. Later tests cover app-id decoding,
 * UTF-8/UTF-16 conversion, and the whole path from WfpEngineSim's classify through a WfpEngine to
 * the channel.
 */
#include "wfp/drop_events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/text.hpp"
#include "core/utf16.hpp"
#include "wfp_fixture.hpp"

namespace hm {
namespace {

// Builds an IPv4 classify-drop event for filter_id with fixed addresses, ports and protocol, so a
// test changes only the id or the one field it is about. Addresses are host-order integers, which
// to_string renders in dotted form as the first test expects.
WfpNetEvent drop(std::uint64_t filter_id) {
  WfpNetEvent event;
  event.type = WFP_NET_EVENT_TYPE_CLASSIFY_DROP;
  event.classify_drop = WfpClassifyDrop{filter_id, 48};
  event.header.ip_version = WfpIpVersion::V4;
  event.header.remote_addr_v4 = 0xCB007107;  // 203.0.113.7
  event.header.remote_port = 443;
  event.header.local_port = 50123;
  event.header.local_addr_v4 = 0x0A000005;  // 10.0.0.5
  event.header.ip_protocol = 6;
  return event;
}

// Writes each UTF-16 unit little-endian, low byte first, so u"a" becomes {0x61, 0x00}; no
// terminating zero unit is added, callers append it when they need one.
std::vector<std::uint8_t> utf16_blob(std::u16string text) {
  std::vector<std::uint8_t> blob;
  for (char16_t unit : text) {
    blob.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    blob.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return blob;
}

class DropEventsTest : public ::testing::Test {
 protected:
  DropEventsTest() {
    // The sender goes into the context and the receiver stays with the test, so whatever
    // on_net_event sends can be read back with try_recv.
    auto [tx, rx] = make_channel<BlockEvent>();
    receiver = std::move(rx);
    context = NetEventContext{std::move(tx), std::make_shared<OwnFilterIds>()};
    const std::uint64_t own[] = {7, 8};
    // Ids 7 and 8 count as the program's own: drop(7) must be reported and drop(99) must not.
    context.own_filter_ids->replace(own);
  }
  Receiver<BlockEvent> receiver;
  NetEventContext context;
};

TEST_F(DropEventsTest, AnOwnDropBecomesABlockEvent) {
  WfpNetEvent event = drop(7);
  event.header.app_id = utf16_blob(u"\\device\\harddiskvolume3\\tools\\app.exe");
  // The two zero bytes are a UTF-16 terminator; the expected app_path shows it is not part of the
  // decoded text.
  event.header.app_id.push_back(0);
  event.header.app_id.push_back(0);
  UtcTime before = UtcTime::now();
  on_net_event(&context, &event);
  auto block = receiver.try_recv();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->app_path, "\\device\\harddiskvolume3\\tools\\app.exe");
  EXPECT_EQ(block->filter_id, 7u);
  EXPECT_GE(block->time, before);
  // The header's process_id is never set here, so the event carries pid 0.
  EXPECT_EQ(block->pid, 0u);  // none given
  EXPECT_EQ(block->remote_port, 443);
  EXPECT_EQ(block->local_port, 50123);
  EXPECT_EQ(to_string(block->remote), "203.0.113.7");
  EXPECT_EQ(to_string(block->local), "10.0.0.5");
  EXPECT_EQ(block->protocol, 6);

  // Reuses the event as IPv6 with a pid and no app id: the v6 address fields must be read when
  // ip_version is V6, and an empty app id gives an empty path.
  event.header.ip_version = WfpIpVersion::V6;
  event.header.remote_addr_v6 = parse_ip("2001:db8::7")->bytes;
  event.header.local_addr_v6 = parse_ip("2001:db8::5")->bytes;
  event.header.process_id = 4242;
  event.header.app_id.clear();
  on_net_event(&context, &event);
  block = receiver.try_recv();
  ASSERT_TRUE(block);
  EXPECT_EQ(to_string(block->remote), "2001:db8::7");
  EXPECT_EQ(to_string(block->local), "2001:db8::5");
  EXPECT_EQ(block->pid, 4242u);
  EXPECT_EQ(block->app_path, "");
}

// Each of these calls must send nothing: a foreign filter id, a type other than classify drop, a
// drop without its record, a null context and a null event.
TEST_F(DropEventsTest, EverythingElseIsIgnored) {
  WfpNetEvent foreign = drop(99);
  on_net_event(&context, &foreign);
  WfpNetEvent other_type = drop(7);
  other_type.type = 1;
  on_net_event(&context, &other_type);
  WfpNetEvent no_record = drop(7);
  no_record.classify_drop.reset();
  on_net_event(&context, &no_record);
  WfpNetEvent own = drop(7);
  on_net_event(nullptr, &own);
  on_net_event(&context, nullptr);
  EXPECT_FALSE(receiver.try_recv());

  // After the set was emptied (Clear, Pause) a drop by a former filter is not reported.
  context.own_filter_ids->clear();
  on_net_event(&context, &own);
  EXPECT_FALSE(receiver.try_recv());

  // A poisoned set drops the event instead of ending the program.
  const std::uint64_t ids[] = {7};
  context.own_filter_ids->replace(ids);
  context.own_filter_ids->mark_poisoned();
  on_net_event(&context, &own);
  EXPECT_FALSE(receiver.try_recv());
}

// The engine's report of drops it could not deliver reaches the GUI while filters of the program
// are installed; with none installed (before the first apply, after Clear or Pause) it cannot
// be the program's.
TEST_F(DropEventsTest, LostDropsAreReportedWhileFiltersAreInstalled) {
  // A lost-drops event carries only a count; with filters of the program in the set it reaches the
  // channel as a BlockEvent.
  WfpNetEvent lost;
  lost.type = WFP_NET_EVENT_TYPE_DROPS_LOST;
  lost.drops_lost = 1234;
  on_net_event(&context, &lost);
  auto report = receiver.try_recv();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->drops_lost, 1234u);
  // The report names no filter and no path, so a receiver tells it apart from a real drop by
  // drops_lost alone.
  EXPECT_EQ(report->filter_id, 0u);
  EXPECT_EQ(report->app_path, "");

  WfpNetEvent none = lost;
  // A count of zero is not worth a report and sends nothing.
  none.drops_lost = 0;
  on_net_event(&context, &none);
  EXPECT_FALSE(receiver.try_recv());
  context.own_filter_ids->clear();
  on_net_event(&context, &lost);
  EXPECT_FALSE(receiver.try_recv());
  const std::uint64_t ids[] = {7};
  context.own_filter_ids->replace(ids);
  context.own_filter_ids->mark_poisoned();
  on_net_event(&context, &lost);
  EXPECT_FALSE(receiver.try_recv());
}

TEST_F(DropEventsTest, AnEventAfterTheGuiHasGoneIsDiscarded) {
  { auto gone = std::move(receiver); }
  WfpNetEvent own = drop(7);
  on_net_event(&context, &own);  // no crash, no error
}

// Eight threads each send 500 drops; even iterations use id 7, odd ones 1000 + t. The worker's
// sets are {7, i} with i below 200, so 1000 to 1007 are never own and exactly half arrive: 8 × 250
// = 2000, all with id 7.
TEST_F(DropEventsTest, ConcurrentCallbacksAllArrive) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        WfpNetEvent event = drop(i % 2 == 0 ? 7 : 1000 + t);
        on_net_event(&context, &event);
      }
    });
  }
  // Meanwhile the worker replaces the set, always keeping 7.
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t ids[] = {7, static_cast<std::uint64_t>(i)};
    context.own_filter_ids->replace(ids);
  }
  for (auto& thread : threads) thread.join();
  int count = 0;
  while (auto block = receiver.try_recv()) {
    EXPECT_EQ(block->filter_id, 7u);
    ++count;
  }
  EXPECT_EQ(count, 8 * 250);
}

// Each case pairs an app-id blob with the UTF-8 text app_path_from_app_id must return; decoding
// stops at the first zero unit, so trailing zero units leave "ab", and bytes that make no valid
// character become U+FFFD.
TEST(AppPathFromAppId, Decoding) {
  struct Case {
    std::vector<std::uint8_t> blob;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{'a'}, "a"},
      {{0xC3}, "\xEF\xBF\xBD"},
      {{'a', 0, 'b', 0, 0, 0, 0, 0}, "ab"},
      {{'a', 0, 'b', 0, 'c'}, "ab"},                   // odd last byte dropped
      {{0xE9, 0x00, 'x', 0}, "\xC3\xA9x"},            // é
      {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},  // surrogate pair
      {{0x3D, 0xD8, 'x', 0}, "\xEF\xBF\xBDx"},         // lone surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(app_path_from_app_id(c.blob), c.text);
}

// utf8_to_utf16 replaces invalid input with U+FFFD: a stray byte gives one, a cut-off sequence
// gives one, and an encoded surrogate gives one per byte.
TEST(Utf16, RoundTripAndReplacement) {
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16("C:\\Program Files\\\xC3\xA9\xF0\x9F\x98\x80.exe")),
            "C:\\Program Files\\\xC3\xA9\xF0\x9F\x98\x80.exe");
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf8_to_utf16("\xE2\x82"), u"\uFFFD");
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate is invalid
}

// The whole road: a filter of the program blocks a classified connection and the engine's
// drop report arrives as a BlockEvent.
TEST(DropEvents, ThroughTheStandInEngine) {
  testing::TempDir dir;
  auto sim = std::make_shared<WfpEngineSim>(dir.path() / "wfp-store");
  auto [tx, rx] = make_channel<BlockEvent>();
  // The false is the persistent flag, as make_engine in the removal tests passes it.
  WfpEngine engine(sim, std::move(tx), false);
  ASSERT_TRUE(open_engine(engine));
  WfpFilter filter = testing::program_filter(LAYER_ALE_AUTH_CONNECT_V4, "country XX v4");
  filter.conditions = {WfpRemoteRangeV4{0xCB007100, 0xCB0071FF}};
  std::uint64_t id = testing::add_filter(*sim, *engine.engine, filter);
  const std::uint64_t ids[] = {id};
  // Without this the drop would come from a filter outside the own set and on_net_event would drop
  // it.
  engine.own_filter_ids->replace(ids);

  std::string exe = (dir.path() / "Browser.exe").string();
  std::ofstream(exe) << "x";
  WfpEngineSim::ClassifyRequest request{LAYER_ALE_AUTH_CONNECT_V4, *parse_ip("203.0.113.7"), {}};
  // app_id_from_file_name needs an existing file, which is why the executable is written first.
  ASSERT_EQ(sim->app_id_from_file_name(exe, request.app_id), 0u);
  request.remote_port = 443;
  // report_drop asks classify to deliver a classify-drop event for the deciding filter to the
  // engine's subscribers.
  request.report_drop = true;
  EXPECT_EQ(sim->classify(request).filter_id, id);
  auto block = rx.try_recv();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->filter_id, id);
  // The path comes back lower-cased because the engine's app ids ignore letter case.
  EXPECT_EQ(block->app_path, ascii_lower(exe));
  EXPECT_EQ(to_string(block->remote), "203.0.113.7");
  EXPECT_EQ(block->remote_port, 443);
}

}  // namespace
}  // namespace hm
