/*
 * Tests for the framed binary protocol between the client and the engine service. Each frame is a
 * 4-byte little-endian length followed by a payload that starts with a type byte. Requests and
 * service messages must decode and re-encode to the same bytes. Filter listings are written by
 * FilterEntriesWriter, which sends the fields shared by filters of one shape only once and never
 * grows a frame past its limit. Malformed payloads are refused with a fixed reason for each fault.
 */
#include "platform/engine_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wfp/wfp_session.hpp"

namespace hm {
namespace {

namespace ep = engine_protocol;

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The payload of the one frame in `frame`.
std::span<const std::uint8_t> payload_of(const std::string& frame) {
  // The result is an error, an empty value while more bytes are needed, or the size of the whole
  // frame including its 4-byte length; here it must be the whole string.
  auto size = ep::complete_frame(bytes_of(frame), ep::MAX_SERVICE_FRAME_BYTES);
  EXPECT_TRUE(size && *size && **size == frame.size());
  return bytes_of(frame).subspan(4);
}

// Filters that differ only in `low`..`high` share one shape, as the streamed listing test relies
// on.
WfpFilter country_filter(std::uint32_t low, std::uint32_t high) {
  return WfpFilter{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER_KEY, PROVIDER_KEY, "country US v4", "country US v4",
                   0x1000, true, WFP_ACTION_BLOCK, {WfpRemoteRangeV4{low, high}}};
}

// Covers the IPv6 range, a permit action, an app id condition and a description with a tab and a
// newline.
WfpFilter app_filter() {
  WfpRemoteRangeV6 range;
  range.low[0] = 0x20;
  range.high.fill(0xff);
  return WfpFilter{LAYER_ALE_AUTH_CONNECT_V6, SUBLAYER_KEY, PROVIDER_KEY, "app: /usr/bin/curl", "d\tx\n",
                   7, false, WFP_ACTION_PERMIT, {range, WfpAppIdEquals{{1, 0, 2, 0, 0, 0}}}};
}

// Every request and every service message survives its encoding: decoding the frame and
// encoding the result again gives the same bytes.
TEST(EngineProtocol, EveryMessageRoundTrips) {
  // One of each request kind, with optional fields both present and absent, the largest 64-bit id
  // and the largest enum read count.
  const std::vector<ep::Request> requests = {
      ep::request::Hello{},
      ep::request::Open{WFP_AUTHN_WINNT, WfpSession{"Harrowmark", "Harrowmark session", true, 25}},
      ep::request::Close{},
      ep::request::SetCollectNetEvents{1},
      ep::request::ProviderAdd{program_provider(true)},
      ep::request::ProviderDelete{PROVIDER_KEY},
      ep::request::SublayerAdd{program_sublayer(false)},
      ep::request::SublayerAdd{WfpSublayer{SUBLAYER_KEY, "s", "", true, std::nullopt, 3}},
      ep::request::SublayerDelete{SUBLAYER_KEY},
      ep::request::TransactionBegin{},
      ep::request::TransactionCommit{},
      ep::request::TransactionAbort{},
      ep::request::AppIdOfFile{"/usr/bin/curl"},
      ep::request::FilterAdd{country_filter(1, 2)},
      ep::request::FilterAdd{app_filter()},
      ep::request::FilterDelete{0xFFFF'FFFF'FFFF'FFFFULL},
      ep::request::FilterEnumCreate{WfpFilterEnumTemplate{PROVIDER_KEY, LAYER_ALE_AUTH_CONNECT_V6, 0x1001}},
      ep::request::FilterEnumCreate{WfpFilterEnumTemplate{std::nullopt, LAYER_ALE_AUTH_CONNECT_V4, 0}},
      ep::request::FilterEnumRead{9, ep::MAX_ENUM_READ},
      ep::request::FilterEnumDestroy{9},
      ep::request::Subscribe{},
      ep::request::Unsubscribe{2},
      ep::request::FilterAddStreamed{77, app_filter()},
      ep::request::FilterAddStreamedRanges{78, {WfpRemoteRangeV4{5, 6}, WfpRemoteRangeV4{9, 9}}},
      ep::request::FilterAddStreamedRanges{80, {WfpRemoteRangeV6{}}},
      ep::request::FilterDeleteStreamed{100, 700'000},
      ep::request::EngineState{},
  };
  for (const ep::Request& request : requests) {
    // The request's type number labels any failure, to show which case broke.
    SCOPED_TRACE(static_cast<int>(ep::type_of(request)));
    std::string frame;
    ep::encode(request, frame);
    // Re-encoding the decoded request and getting the same bytes shows that no field was lost or
    // changed on the way.
    auto decoded = ep::decode_request(payload_of(frame));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(ep::type_of(*decoded), ep::type_of(request));
    std::string again;
    ep::encode(*decoded, again);
    EXPECT_EQ(again, frame);
  }

  // A drop event over IPv6 and a lost-drops event cover both the header fields and the
  // event-specific ones.
  WfpNetEvent drop;
  drop.header.ip_version = WfpIpVersion::V6;
  drop.header.ip_protocol = 17;
  drop.header.remote_addr_v6[15] = 1;
  drop.header.local_port = 5353;
  drop.header.remote_port = 53;
  drop.header.app_id = {0x2f, 0};
  drop.header.process_id = 4321;
  drop.classify_drop = WfpClassifyDrop{42, 50};
  WfpNetEvent lost;
  lost.type = WFP_NET_EVENT_TYPE_DROPS_LOST;
  lost.drops_lost = 1234;
  // Replies with a non-zero code are encoded with empty facts or ids, and this checks that they
  // round-trip too.
  const std::vector<ep::ServiceMessage> messages = {
      ep::reply::Status{ep::RequestType::Hello, wfp_code::access_denied},
      ep::reply::TransactionBegun{0, ep::TransactionFacts{99, {{PROVIDER_KEY, true}}, {{SUBLAYER_KEY, false}}, true, 5}},
      ep::reply::TransactionBegun{wfp_code::txn_in_progress, {}},
      ep::reply::Committed{0, 77, 3},
      ep::reply::EngineState{"another program keeps changing the filter tables"},
      ep::reply::EngineState{},
      ep::reply::AppId{0, {1, 2, 3}},
      ep::reply::AppId{wfp_code::file_not_found, {}},
      ep::reply::FilterAdded{0, 12},
      ep::reply::Handle{ep::RequestType::Subscribe, 0, 1},
      ep::reply::FilterEntries{0, {}},
      ep::NetEvent{3, drop},
      ep::NetEvent{3, lost},
  };
  for (const ep::ServiceMessage& message : messages) {
    SCOPED_TRACE(message.index());
    std::string frame;
    ep::encode(message, frame);
    auto decoded = ep::decode_service_message(payload_of(frame));
    ASSERT_TRUE(decoded) << decoded.error();
    std::string again;
    ep::encode(*decoded, again);
    EXPECT_EQ(again, frame);
  }
}

// Filters of one rule differ only in their range: after the first, each travels as its range
// alone, and every one comes back whole with its owner.
TEST(EngineProtocol, EnumeratedFiltersOfOneShapeTravelAsTheirRanges) {
  std::vector<std::pair<std::uint64_t, WfpFilter>> sent;
  // Ids 100 to 1099, each with its own range (4i to 4i+1), then one app filter of another shape
  // with id 5 from another session.
  for (std::uint32_t i = 0; i < 1000; ++i) sent.emplace_back(100 + i, country_filter(i * 4, i * 4 + 1));
  sent.emplace_back(5, app_filter());
  std::string frame;
  ep::FilterEntriesWriter writer(frame);
  for (const auto& [id, filter] : sent)
    ASSERT_TRUE(writer.add(id, id == 5 ? ep::Owner::OtherSession : ep::Owner::ThisSession, filter));
  writer.finish();
  // 1000 filters at 90 bytes each would take about 90000 bytes; under 24000 means each repeat
  // carries little more than its range.
  EXPECT_LT(frame.size(), 1000u * 24);  // a whole filter would take some 90 bytes

  auto decoded = ep::decode_service_message(payload_of(frame));
  ASSERT_TRUE(decoded) << decoded.error();
  const ep::EnumEntries& back = std::get<ep::reply::FilterEntries>(*decoded).entries;
  ASSERT_EQ(back.size(), sent.size());
  // Two shapes, the country filter and the app filter, are kept once each in the decoded listing.
  EXPECT_EQ(back.shapes.size(), 2u);
  WfpFilter filter;
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back.entries[i].id, sent[i].first);
    EXPECT_EQ(back.entries[i].owner, i == 1000 ? ep::Owner::OtherSession : ep::Owner::ThisSession);
    // Rebuilds the whole filter of entry i from its shape and range into one reused object.
    back.filter_into(i, filter);
    EXPECT_EQ(filter, sent[i].second) << i;
  }

  // Encoding what was decoded gives the same bytes.
  std::string again;
  ep::encode(*decoded, again);
  EXPECT_EQ(again, frame);
}

// A reply never grows past what a frame may hold: a filter that would not fit goes in the next.
TEST(EngineProtocol, AReplyOfFiltersKeepsWithinAFrame) {
  // The longest allowed name and app id make each filter near the largest one entry can be.
  WfpFilter big = country_filter(1, 2);
  big.display_name.assign(ep::MAX_TEXT_BYTES, 'n');
  big.conditions.push_back(WfpAppIdEquals{std::vector<std::uint8_t>(ep::MAX_APP_ID_BYTES, 1)});
  std::string frame;
  ep::FilterEntriesWriter writer(frame);
  std::uint32_t added = 0;
  // Each of another rule, so that each goes whole.
  while (writer.add(added, ep::Owner::None, big)) big.display_name[++added % big.display_name.size()] ^= 1;
  writer.finish();
  EXPECT_EQ(writer.count(), added);
  // The extra 4 is the length prefix, which the frame limit does not include.
  EXPECT_LE(frame.size(), ep::MAX_SERVICE_FRAME_BYTES + 4);
  auto decoded = ep::decode_service_message(payload_of(frame));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(std::get<ep::reply::FilterEntries>(*decoded).entries.size(), added);
}

TEST(EngineProtocol, FramesAreWholeOrWaitedFor) {
  std::string frame;
  ep::encode(ep::Request(ep::request::FilterDelete{3}), frame);
  // Every cut shorter than the frame gives success with no size, which means "wait for more".
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    auto size = ep::complete_frame(bytes_of(frame.substr(0, cut)));
    ASSERT_TRUE(size);
    EXPECT_FALSE(*size) << cut;
  }
  // A length of zero and a length over the limit are errors, not waits.
  EXPECT_FALSE(ep::complete_frame(bytes_of(std::string("\0\0\0\0", 4))));
  EXPECT_FALSE(ep::complete_frame(bytes_of(std::string("\x01\x00\x00\x01", 4))));  // 16 MiB + 1
  // Bytes after the frame are left alone, and the size given is that of the first frame only.
  auto size = ep::complete_frame(bytes_of(frame + "more"));
  ASSERT_TRUE(size && *size);
  EXPECT_EQ(**size, frame.size());
}

// Little-endian: for v = 0x01020304 the bytes are 04 03 02 01.
std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}
// The low 32 bits come first, matching le32's order.
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }
// A text is its byte length as le32 followed by its bytes, with no terminator.
std::string text(std::string_view t) { return le32(static_cast<std::uint32_t>(t.size())) + std::string(t); }
std::string type(ep::RequestType t) { return std::string(1, static_cast<char>(t)); }

// A filter as a FilterAdd request carries it.
std::string filter_bytes(const WfpFilter& f) {
  std::string frame;
  ep::encode(ep::Request(ep::request::FilterAdd{f}), frame);
  // Skips the 4-byte length and the 1-byte request type, leaving only the filter's encoding.
  return frame.substr(5);  // length and type
}

TEST(EngineProtocol, MalformedRequestsAreRefusedWithTheirReason) {
  const std::string good_filter = filter_bytes(country_filter(1, 2));
  // Where the flag of persistence sits in a filter of empty names: two keys, the provider flag
  // and key, two text lengths, the weight.
  WfpFilter unnamed = country_filter(1, 2);
  unnamed.display_name.clear();
  unnamed.description.clear();
  // Empty names give a fixed offset for the persistence flag, so the byte edits below land on
  // known fields.
  std::string bad_flag = filter_bytes(unnamed);
  bad_flag[16 + 16 + 17 + 4 + 4 + 8] = 2;
  std::string too_many_conditions = filter_bytes(unnamed);
  too_many_conditions[16 + 16 + 17 + 4 + 4 + 8 + 1 + 4] = static_cast<char>(0x01);
  // Two bytes past the flag are raised so the condition count, as the note says, becomes 1025.
  too_many_conditions[16 + 16 + 17 + 4 + 4 + 8 + 1 + 4 + 1] = static_cast<char>(0x04);  // 1025
  std::string unknown_condition = filter_bytes(unnamed);
  unknown_condition[16 + 16 + 17 + 4 + 4 + 8 + 1 + 4 + 2] = 9;

  // Each payload has no length prefix and begins with its type byte; decoding must fail with
  // exactly this reason.
  const struct {
    std::string payload;
    std::string reason;
  } cases[] = {
      {"", "the message ends early"},
      {std::string(1, '\0'), "an unknown request"},
      {"\x7f", "an unknown request"},
      {type(ep::RequestType::Hello) + le32(ep::MAGIC), "the message ends early"},
      {type(ep::RequestType::Close) + "x", "bytes after the message"},
      {type(ep::RequestType::FilterAdd) + good_filter.substr(0, good_filter.size() - 1), "the message ends early"},
      {type(ep::RequestType::FilterAdd) + bad_flag, "a flag other than 0 or 1"},
      {type(ep::RequestType::FilterAdd) + too_many_conditions, "more conditions than the limit"},
      {type(ep::RequestType::FilterAdd) + unknown_condition, "an unknown condition kind"},
      {type(ep::RequestType::ProviderAdd) + std::string(16, 'k') + le32(ep::MAX_TEXT_BYTES + 1),
       "a provider name longer than its limit"},
      {type(ep::RequestType::AppIdOfFile) + text("usr/bin/curl"), "a path that is not absolute"},
      {type(ep::RequestType::AppIdOfFile) + text(""), "a path that is not absolute"},
      {type(ep::RequestType::AppIdOfFile) + text(std::string("/usr\0/x", 7)), "a path with a NUL"},
      {type(ep::RequestType::AppIdOfFile) + text("/" + std::string(ep::MAX_PATH_BYTES, 'a')),
       "a path longer than its limit"},
      {type(ep::RequestType::FilterEnumRead) + le64(1) + le32(ep::MAX_ENUM_READ + 1),
       "more filters asked for than the limit"},
      {type(ep::RequestType::FilterDeleteStreamed) + le64(1) + le32(0), "a run of no deletions"},
      {type(ep::RequestType::FilterAddStreamedRanges) + le64(1) + le32(1) + "\x03" + le32(1) + "x",
       "ranges of no address family"},
      {type(ep::RequestType::FilterAddStreamedRanges) + le64(1) + le32(0) + "\x01", "a count of ranges out of its limits"},
      {type(ep::RequestType::FilterAddStreamedRanges) + le64(1) + le32(3) + "\x01" + le64(7) + le64(8),
       "the message ends early"},
      {type(ep::RequestType::Open) + le32(10) + text("n") + text("d") + "\x05" + le32(0), "a flag other than 0 or 1"},
  };
  for (const auto& c : cases) {
    auto decoded = ep::decode_request(bytes_of(c.payload));
    ASSERT_FALSE(decoded) << c.reason;
    EXPECT_EQ(decoded.error(), c.reason);
  }
}

// These are built from a real one-entry listing so that only one field at a time is wrong.
TEST(EngineProtocol, MalformedServiceMessagesAreRefused) {
  auto tag = [](int t) { return std::string(1, static_cast<char>(t)); };
  std::string whole_entry_frame;
  ep::FilterEntriesWriter writer(whole_entry_frame);
  writer.add(1, ep::Owner::None, country_filter(1, 2));
  writer.finish();
  // Drops the 4-byte length, leaving the payload.
  const std::string one_entry = whole_entry_frame.substr(4);
  std::string bad_owner = one_entry;
  // The offset is past the tag, two 32-bit fields and the 64-bit id, which lands on the owner
  // byte; 3 is not an owner.
  bad_owner[1 + 4 + 4 + 8] = 3;
  const std::string range_first = tag(0x86) + le32(0) + le32(1) + le64(1) + std::string("\0\x01\x01", 3) + le32(1) + le32(2);
  std::string other_family = one_entry;
  // The second 32-bit field is the entry count, raised to two so that the appended entry is read.
  other_family.replace(5, 4, le32(2));  // two entries now
  other_family += le64(2) + std::string("\x00\x01", 2) + "\x02" + std::string(32, '\0');
  const struct {
    std::string payload;
    std::string reason;
  } cases[] = {
      {tag(0x80), "an unknown message"},
      {tag(0x81) + type(ep::RequestType::FilterDeleteStreamed) + le32(0), "a reply to no request"},
      {tag(0x85) + type(ep::RequestType::Close) + le32(0) + le64(1), "a handle for no handle"},
      {bad_owner, "an unknown owner"},
      {range_first, "an unknown filter form"},
      {other_family, "a new range of another family, or for a filter without one"},
      {tag(0x87) + le64(1) + le32(3) + "\x05", "an IP version other than 4 or 6"},
  };
  // Each malformed message must be refused with its exact reason, not merely rejected.
  for (const auto& c : cases) {
    auto decoded = ep::decode_service_message(bytes_of(c.payload));
    ASSERT_FALSE(decoded) << c.reason;
    EXPECT_EQ(decoded.error(), c.reason);
  }
}

}  // namespace
}  // namespace hm
