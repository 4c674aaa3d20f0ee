/*
 * Tests the curl-backed HTTPS client against the shared local test server. Each test builds a
 * client with make_curl_https_client, usually trusting only the server's own authority, fetches a
 * path whose behaviour the server defines, and checks either the response or the error text. HTTP
 * error statuses come back as responses. Refused schemes, too many redirects, time-outs, stalls,
 * oversized bodies and certificate failures come back as the error side of std::expected. Limits
 * such as connect_timeout, stall_limit and max_body_bytes are lowered per test so that failures
 * come quickly.
 */
#include "platform/linux/https_client_curl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "test_server.hpp"

namespace hm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::TestHttpsServer;

// The test server's authority is the only trusted root, and every other field keeps its default.
// Tests that change one limit start from these options so the certificate still verifies.
HttpsClientOptions trusting_test_ca() {
  HttpsClientOptions options;
  options.trusted_roots_pem = TestHttpsServer::instance().ca_pem();
  return options;
}

// Builds a fresh client for each call and sends no extra headers. The options are taken by value,
// so one set of options can serve several calls.
std::expected<HttpResponse, std::string> get(std::string_view path, HttpsClientOptions options = trusting_test_ca()) {
  return make_curl_https_client(std::move(options))->get(TestHttpsServer::instance().url(path), {});
}

TEST(HttpsClient, ReturnsStatusHeadersAndBody) {
  auto response = make_curl_https_client(trusting_test_ca())
                      ->get(TestHttpsServer::instance().url("/etag"), {{"User-Agent", "probe/1"}});
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "203.0.113.0/24\n");
  // Header lookup ignores case: "ETag" and "etag" find the same header, and an absent name gives
  // nullopt rather than an empty string.
  EXPECT_EQ(find_header(*response, "ETag"), "\"v1-abc\"");
  EXPECT_EQ(find_header(*response, "etag"), "\"v1-abc\"");
  EXPECT_EQ(find_header(*response, "X-Absent"), std::nullopt);
}

TEST(HttpsClient, SendsTheGivenHeadersAndAcceptsGzip) {
  auto response = make_curl_https_client(trusting_test_ca())
                      ->get(TestHttpsServer::instance().url("/request-headers"), {{"User-Agent", "probe/1"}});
  ASSERT_TRUE(response.has_value()) << response.error();
  // The body holds the request's headers one per line. Accept-Encoding appears although only
  // User-Agent was passed, so the client adds it by itself.
  EXPECT_THAT(response->body, HasSubstr("User-Agent: probe/1\n"));
  EXPECT_THAT(response->body, HasSubstr("Accept-Encoding: gzip\n"));
}

TEST(HttpsClient, ErrorStatusesAreResponsesNotTransportErrors) {
  // A path with no route (/nowhere) still yields a response with status 404, just as the explicit
  // 404 and 503 paths do.
  for (auto [path, status] : {std::pair{"/missing", 404u}, {"/server-error", 503u}, {"/nowhere", 404u}}) {
    auto response = get(path);
    ASSERT_TRUE(response.has_value()) << path << ": " << response.error();
    EXPECT_EQ(response->status, status) << path;
  }
}

TEST(HttpsClient, DecodesGzipBodies) {
  auto response = get("/gzip");
  ASSERT_TRUE(response.has_value()) << response.error();
  std::string expected;
  // One hundred copies of a 13-byte line: 1300 bytes are expected after decoding.
  for (int i = 0; i < 100; ++i) expected += "192.0.2.0/24\n";
  EXPECT_EQ(response->body, expected);
}

TEST(HttpsClient, FollowsUpToFiveRedirectsRelativeOrAbsolute) {
  auto five = get("/chain/5");
  ASSERT_TRUE(five.has_value()) << five.error();
  EXPECT_EQ(five->status, 200u);
  EXPECT_EQ(five->body, "end of chain\n");
  // Only the final response's headers are reported.
  EXPECT_EQ(find_header(*five, "Location"), std::nullopt);

  // Six redirects is one past the limit, so the whole fetch fails instead of returning the last
  // redirect response.
  auto six = get("/chain/6");
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error(), "more than 5 redirects");
}

TEST(HttpsClient, RefusesPlainHttpAsUrlOrRedirectTarget) {
  auto redirected = get("/to-http");
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error(),
            "redirect to a non-https URL refused: http://" + TestHttpsServer::instance().host() + "/plain");

  // A plain http URL given directly gets its own message, separate from the one for a redirect to
  // http.
  auto direct = make_curl_https_client(trusting_test_ca())->get("http://" + TestHttpsServer::instance().host() + "/plain", {});
  ASSERT_FALSE(direct.has_value());
  EXPECT_THAT(direct.error(), StartsWith("only https URLs are fetched"));
}

TEST(HttpsClient, GivesUpOnAServerThatNeverAnswersTheHandshake) {
  // A listening socket that is never accepted: the connection opens, the TLS handshake never
  // completes. The connect time-out ends it, well before the stall limit would.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port zero lets the system pick a free port, and getsockname then reads that port back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The system completes TCP connections into the backlog without accept, so connect succeeds and
  // only the TLS handshake hangs.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  HttpsClientOptions options = trusting_test_ca();
  options.connect_timeout = std::chrono::milliseconds(500);
  auto response = make_curl_https_client(options)->get(
      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/plain", {});
  ::close(listener);
  ASSERT_FALSE(response.has_value());
  // Either wording of a time-out is accepted.
  EXPECT_THAT(response.error(), ::testing::ContainsRegex("timed out|timeout"));
}

TEST(HttpsClient, AbandonsADownloadThatStalls) {
  HttpsClientOptions options = trusting_test_ca();
  // The error text quotes the limit in milliseconds, so both paths are checked against the exact
  // message.
  options.stall_limit = std::chrono::milliseconds(800);
  for (const char* path : {"/stall-before-headers", "/stall-in-body"}) {
    auto response = get(path, options);
    ASSERT_FALSE(response.has_value()) << path;
    EXPECT_EQ(response.error(), "download stalled: nothing received for 800 ms") << path;
  }
}

TEST(HttpsClient, ASlowSteadyDownloadIsNotAStall) {
  // Twelve bytes a quarter of a second apart: three seconds in all, never a second without data.
  HttpsClientOptions options = trusting_test_ca();
  options.stall_limit = std::chrono::milliseconds(1000);
  // Each gap is 250 ms, under the 1000 ms limit, although the whole download takes about three
  // seconds. This shows the limit measures time since the last data, not total time.
  auto response = get("/trickle?n=12&pause=0.25", options);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->body, std::string(12, 't'));
}

TEST(HttpsClient, RefusesBodiesOverTheLimitAfterDecoding) {
  HttpsClientOptions options = trusting_test_ca();
  options.max_body_bytes = 4096;
  // The limit is inclusive: exactly 4096 bytes pass and 4097 fail. The compressed response fails
  // too, so the limit applies to the decoded size.
  auto at_limit = get("/bytes?n=4096", options);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->body.size(), 4096u);

  for (const char* path : {"/bytes?n=4097", "/bytes?n=1000000", "/gzip-bomb?bytes=1000000"}) {
    auto response = get(path, options);
    ASSERT_FALSE(response.has_value()) << path;
    EXPECT_EQ(response.error(), "response body exceeds the limit of 4096 bytes") << path;
  }
}

TEST(HttpsClient, RejectsACertificateFromAnUnknownAuthority) {
  HttpsClientOptions other = trusting_test_ca();
  other.trusted_roots_pem = TestHttpsServer::instance().other_ca_pem();
  // The built-in roots do not know the test authority either.
  for (const HttpsClientOptions& options : {other, HttpsClientOptions{}}) {
    auto response = get("/plain", options);
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response.error(), HasSubstr("certificate"));
  }
}

TEST(HttpsClient, IgnoresProxySettingsOfTheEnvironment) {
  // A proxy that does not exist: a client that used it would fail to connect.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The variables are unset before any assertion, because a failing ASSERT returns early and would
  // otherwise leave them set for later tests.
  auto response = get("/plain");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->body, "198.51.100.0/24\n");
}

}  // namespace
}  // namespace hm
