/*
 * Tests the built-in feed table, the naming of each feed's files under data_dir/feeds, the JSON
 * meta record, and fetch_feed. fetch_feed downloads a FeedSource through an HttpsClient, stores
 * the body with a meta record beside it, and sets fetched_at only when every step succeeds.
 * Downloads go to the shared local test server through a client with an 800 ms stall limit and a 1
 * MiB body limit. A fixed clock gives the meta records a known text. Failure tests check that a
 * failed download or write leaves earlier files unchanged and sets no fetched_at. The last test
 * runs overlapping downloads of one list and checks that the stored file is always a single body,
 * whole.
 */
#include "feeds/threat_lists.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/https_client_curl.hpp"
#include "test_server.hpp"

namespace hm {
namespace {

using ::testing::HasSubstr;
using test::TempDir;
using test::TestHttpsServer;

// The 250,000,000 nanoseconds are a quarter second, which shows up as ".250" in a meta record.
const UtcTime FETCH_TIME{1'796'000'000, 250'000'000};  // 2026-11-30T00:53:20.250Z
UtcClock fixed_clock() {
  return [] { return FETCH_TIME; };
}

std::unique_ptr<HttpsClient> test_client() {
  HttpsClientOptions options;
  options.trusted_roots_pem = TestHttpsServer::instance().ca_pem();
  options.stall_limit = std::chrono::milliseconds(800);
  // 1 << 20 is 1048576, the number quoted in the oversize error below.
  options.max_body_bytes = 1 << 20;
  return make_curl_https_client(options);
}

FeedSource local_source(std::string_view path) {
  // The name turns into the stem "local-test-list", and none of these URLs ends in ".netset".
  // Every local list is therefore stored as local-test-list.json.
  return {"Local Test List", TestHttpsServer::instance().url(path), std::nullopt, FeedKind::RangeList, true};
}

std::string read_text(const std::filesystem::path& path) {
  auto text = read_file(path);
  // A missing or unreadable file comes back as its error text in angle brackets, so comparisons
  // fail with a readable value instead of throwing.
  return text ? *text : "<" + text.error() + ">";
}

TEST(BuiltinFeeds, TableOfFourListsOnTheTwoHosts) {
  std::vector<FeedSource> feeds = builtin_feeds();
  ASSERT_EQ(feeds.size(), 4u);
  struct Row {
    const char* name;
    const char* url;
    FeedKind kind;
    bool enabled;
    const char* file;
  };
  const Row expected[] = {
      {"Spamhaus ASN-DROP", "https://www.spamhaus.org/drop/asndrop.json", FeedKind::AsnList, true,
       "spamhaus-asn-drop.json"},
      {"Spamhaus DROP v4", "https://www.spamhaus.org/drop/drop_v4.json", FeedKind::RangeList, true,
       "spamhaus-drop-v4.json"},
      {"Spamhaus DROP v6", "https://www.spamhaus.org/drop/drop_v6.json", FeedKind::RangeList, true,
       "spamhaus-drop-v6.json"},
      {"FireHOL level1", "https://raw.githubusercontent.com/firehol/blocklist-ipsets/master/firehol_level1.netset",
       FeedKind::RangeList, false, "firehol-level1.netset"},
  };
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    EXPECT_EQ(feeds[i].name, expected[i].name);
    EXPECT_EQ(feeds[i].url, expected[i].url);
    EXPECT_EQ(feeds[i].kind, expected[i].kind) << i;
    EXPECT_EQ(feeds[i].enabled, expected[i].enabled) << i;
    EXPECT_EQ(feeds[i].fetched_at, std::nullopt) << i;
    FeedPaths paths = feed_paths("/data", feeds[i]);
    EXPECT_EQ(paths.folder, std::filesystem::path("/data/feeds"));
    EXPECT_EQ(paths.list_file.filename(), expected[i].file);
    // The meta file is named from the feed's name, not from the list file, so its extension is
    // always .meta.json.
    EXPECT_EQ(paths.meta_file, paths.folder / (feed_file_stem(expected[i].name) + ".meta.json"));
  }

  // Lists on the first default host take the first replacement and the last list takes the second.
  // Each keeps its path.
  std::vector<FeedSource> local = builtin_feeds({"127.0.0.1:8443", "localhost:9443"});
  EXPECT_EQ(local[1].url, "https://127.0.0.1:8443/drop/drop_v4.json");
  EXPECT_EQ(local[3].url, "https://localhost:9443/firehol/blocklist-ipsets/master/firehol_level1.netset");
}

// Changes made to one returned table do not show up in the next call's table.
TEST(BuiltinFeeds, EveryCallGivesAFreshCopy) {
  std::vector<FeedSource> first = builtin_feeds();
  first[0].fetched_at = FETCH_TIME;
  first[3].enabled = true;
  std::vector<FeedSource> second = builtin_feeds();
  EXPECT_EQ(second[0].fetched_at, std::nullopt);
  EXPECT_FALSE(second[3].enabled);
}

TEST(FeedFiles, StemTurnsEachOtherCharacterIntoOneDash) {
  // Letters are lowered, and underscore and dash are kept. Any other character, whatever its byte
  // length, becomes a single dash: in "Two words #1" the space and the # give two dashes, so the
  // result is "two-words--1".
  const std::pair<const char*, const char*> cases[] = {
      {"Two words #1", "two-words--1"},
      {"list_A-9", "list_a-9"},
      {"Liste \xC3\xA9t\xC3\xA9", "liste--t-"},     // "Liste été": two-byte characters
      {"\xF0\x9F\x94\xA5 hot", "--hot"},            // a four-byte character
      {"a/b\\c..d", "a-b-c--d"},                    // no path separator survives
      {"", ""},
  };
  for (auto [name, stem] : cases) EXPECT_EQ(feed_file_stem(name), stem) << name;
}

TEST(FeedFiles, NetsetExtensionOnlyForRangeListsEndingExactlyInNetset) {
  struct Case {
    FeedKind kind;
    const char* url;
    const char* file;
  };
  // Only a RangeList whose URL ends exactly in lowercase ".netset" keeps that extension. Upper
  // case, a query string, another kind or another ending all give .json.
  const Case cases[] = {
      {FeedKind::RangeList, "https://h/x/list.netset", "l.netset"},
      {FeedKind::RangeList, "https://h/x/list.NETSET", "l.json"},
      {FeedKind::RangeList, "https://h/x/list.netset?x=1", "l.json"},
      {FeedKind::AsnList, "https://h/x/list.netset", "l.json"},
      {FeedKind::RangeList, "https://h/x/list.txt", "l.json"},
  };
  for (const Case& c : cases) {
    FeedSource source{"L", c.url, std::nullopt, c.kind, true};
    EXPECT_EQ(feed_paths("d", source).list_file, std::filesystem::path("d/feeds") / c.file) << c.url;
  }
}

TEST(FeedFiles, MetaRecordIsPrettyJsonInKeyOrder) {
  // The ETag's own quotes are escaped in the JSON, and a missing ETag is written as null. A zero
  // fraction of a second prints no milliseconds.
  EXPECT_EQ(feed_meta_json({FETCH_TIME, "\"v1\"", 42}),
            "{\n  \"fetched_at\": \"2026-11-30T00:53:20.250Z\",\n  \"etag\": \"\\\"v1\\\"\",\n  \"bytes\": 42\n}");
  EXPECT_EQ(feed_meta_json({UtcTime{1'796'000'000, 0}, std::nullopt, 0}),
            "{\n  \"fetched_at\": \"2026-11-30T00:53:20Z\",\n  \"etag\": null,\n  \"bytes\": 0\n}");
}

TEST(FetchFeed, StoresTheBodyAndItsMetaRecord) {
  struct Case {
    const char* path;
    std::string body;
    const char* etag_json;
  };
  std::string gzip_body;
  for (int i = 0; i < 100; ++i) gzip_body += "192.0.2.0/24\n";
  // An empty body is stored as an empty file with a byte count of 0. After redirects, the final
  // response's body is what gets stored.
  const Case cases[] = {
      {"/etag", "203.0.113.0/24\n", "\"\\\"v1-abc\\\"\""},
      {"/plain", "198.51.100.0/24\n", "null"},
      {"/empty", "", "null"},
      {"/gzip", gzip_body, "null"},
      {"/chain/5", "end of chain\n", "null"},
  };
  auto client = test_client();
  for (const Case& c : cases) {
    TempDir data;
    FeedSource source = local_source(c.path);
    auto fetched = fetch_feed(*client, data.path(), source, fixed_clock());
    ASSERT_TRUE(fetched.has_value()) << c.path << ": " << fetched.error();
    // fetched_at takes the clock's reading when the fetch succeeds.
    EXPECT_EQ(source.fetched_at, FETCH_TIME) << c.path;
    FeedPaths paths = feed_paths(data.path(), source);
    EXPECT_EQ(paths.list_file, data.path() / "feeds" / "local-test-list.json");
    EXPECT_EQ(read_text(paths.list_file), c.body) << c.path;
    EXPECT_EQ(read_text(paths.meta_file), "{\n  \"fetched_at\": \"2026-11-30T00:53:20.250Z\",\n  \"etag\": " +
                                              std::string(c.etag_json) + ",\n  \"bytes\": " +
                                              std::to_string(c.body.size()) + "\n}")
        << c.path;
  }
}

TEST(FetchFeed, SendsItsOwnUserAgentAndNoConditionalRequest) {
  auto client = test_client();
  TempDir data;
  FeedSource tagged = local_source("/etag");
  ASSERT_TRUE(fetch_feed(*client, data.path(), tagged, fixed_clock()).has_value());
  // Same stem, so the stored ETag of the first download is right beside it.
  FeedSource echo = local_source("/request-headers");
  ASSERT_TRUE(fetch_feed(*client, data.path(), echo, fixed_clock()).has_value());
  std::string request = read_text(feed_paths(data.path(), echo).list_file);
  // The ETag stored from the first download is not sent back: every fetch is a full, unconditional
  // request.
  EXPECT_THAT(request, HasSubstr("User-Agent: harrowmark/0.1\n"));
  EXPECT_THAT(request, ::testing::Not(HasSubstr("If-None-Match")));
  EXPECT_THAT(request, ::testing::Not(HasSubstr("If-Modified-Since")));
}

TEST(FetchFeed, AFailedDownloadLeavesThePreviousFilesAlone) {
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"/missing", "HTTP status 404"},
      {"/server-error", "HTTP status 503"},
      {"/to-http", "redirect to a non-https URL refused"},
      {"/chain/6", "more than 5 redirects"},
      {"/stall-in-body", "download stalled"},
      {"/bytes?n=2000000", "response body exceeds the limit of 1048576 bytes"},
  };
  auto client = test_client();
  TempDir data;
  FeedSource good = local_source("/etag");
  ASSERT_TRUE(fetch_feed(*client, data.path(), good, fixed_clock()).has_value());
  FeedPaths paths = feed_paths(data.path(), good);
  std::string list_before = read_text(paths.list_file);
  std::string meta_before = read_text(paths.meta_file);

  for (const Case& c : cases) {
    FeedSource source = local_source(c.path);
    // A different clock means any meta record rewritten by a failed fetch would show a different
    // time and fail the comparison.
    auto fetched = fetch_feed(*client, data.path(), source, [] { return UtcTime{1'900'000'000, 0}; });
    ASSERT_FALSE(fetched.has_value()) << c.path;
    EXPECT_THAT(fetched.error(), HasSubstr(c.error));
    EXPECT_EQ(source.fetched_at, std::nullopt) << c.path;
    EXPECT_EQ(read_text(paths.list_file), list_before) << c.path;
    EXPECT_EQ(read_text(paths.meta_file), meta_before) << c.path;
  }
  // Only the list and its meta record remain; failed downloads leave no partial or temporary files
  // in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths.folder), {}), 2) << "no stray files";
}

TEST(FetchFeed, A404OnAFirstDownloadWritesNoFile) {
  auto client = test_client();
  TempDir data;
  FeedSource source = local_source("/missing");
  // With no clock given, fetch_feed uses its default clock.
  ASSERT_FALSE(fetch_feed(*client, data.path(), source).has_value());
  FeedPaths paths = feed_paths(data.path(), source);
  EXPECT_FALSE(std::filesystem::exists(paths.list_file));
  EXPECT_FALSE(std::filesystem::exists(paths.meta_file));
}

TEST(FetchFeed, FailsWhenTheFeedsFolderCannotBeMade) {
  auto client = test_client();
  TempDir data;
  // A file named feeds stands where the folder must be created, so the fetch fails before anything
  // is downloaded or stored.
  ASSERT_TRUE(write_file_atomic(data.path() / "feeds", "a file where the folder should be").has_value());
  FeedSource source = local_source("/plain");
  auto fetched = fetch_feed(*client, data.path(), source);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_THAT(fetched.error(), HasSubstr("cannot create"));
  EXPECT_EQ(source.fetched_at, std::nullopt);
}

TEST(FetchFeed, AFailedMetaWriteKeepsTheNewListAndReportsFailure) {
  auto client = test_client();
  TempDir data;
  FeedSource source = local_source("/plain");
  FeedPaths paths = feed_paths(data.path(), source);
  // A folder in the meta file's place cannot be replaced by a file.
  std::filesystem::create_directories(paths.meta_file);
  auto fetched = fetch_feed(*client, data.path(), source);
  ASSERT_FALSE(fetched.has_value());
  // The list is replaced before the meta record is written, so a meta failure leaves the new list
  // in place. fetched_at stays unset all the same.
  EXPECT_THAT(fetched.error(), HasSubstr("cannot write"));
  EXPECT_EQ(source.fetched_at, std::nullopt);
  EXPECT_EQ(read_text(paths.list_file), "198.51.100.0/24\n");
}

TEST(FetchFeed, OverlappingDownloadsOfOneListNeverLeaveAMixedFile) {
  // Each request gets 512 KiB of one letter, the next request the other letter. Whatever order
  // the writes land in, the stored list must be one download's body whole.
  constexpr std::size_t size = 512 * 1024;
  auto client = test_client();
  TempDir data;
  // 524288 bytes is 512 KiB, the size every stored list must have.
  FeedSource source = local_source("/alternating?n=524288");
  FeedPaths paths = feed_paths(data.path(), source);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> downloads;
    for (int i = 0; i < 4; ++i)
      downloads.emplace_back([&] {
        // Each thread works on its own copy because fetch_feed sets fetched_at on the source,
        // while the client and data folder are shared.
        FeedSource copy = source;
        EXPECT_TRUE(fetch_feed(*client, data.path(), copy).has_value());
      });
    for (std::thread& t : downloads) t.join();
    std::string list = read_text(paths.list_file);
    ASSERT_EQ(list.size(), size);
    EXPECT_TRUE(list == std::string(size, 'A') || list == std::string(size, 'B')) << "round " << round;
    EXPECT_THAT(read_text(paths.meta_file), HasSubstr("\"bytes\": 524288\n}"));
  }
  // Concurrent writes leave no temporary files behind, only the list and its meta record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths.folder), {}), 2) << "no stray files";
}

}  // namespace
}  // namespace hm
