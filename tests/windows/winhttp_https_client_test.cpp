// The WinHTTP client against the local HTTPS server: the response as received, redirects
// within the limit and only to https, the stall limit, the size limit and the roots it trusts.
#include "platform/windows/winhttp_https_client.hpp"

#include <winsock2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wine_https_server.hpp"

namespace hm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// SetUp skips the test when instance() gives no server, so the TEST_F bodies use server without
// checking it for null.
class WinHttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server = test::WineHttpsServer::instance();
    if (!server) GTEST_SKIP() << "no local HTTPS server here (it runs on the host's python3 under Wine)";
  }

  // Trusts only the local server's own test authority, which its certificate needs in order to be
  // accepted.
  HttpsClientOptions trusting_test_ca() const {
    HttpsClientOptions options;
    options.trusted_roots_pem = server->ca_pem();
    return options;
  }

  // Makes a new client for every request; when no options are passed, the test authority is
  // trusted and nothing else changes.
  std::expected<HttpResponse, std::string> get(std::string_view path, std::optional<HttpsClientOptions> options = {}) const {
    return make_winhttp_https_client(options.value_or(trusting_test_ca()))->get(server->url(path), {});
  }

  test::WineHttpsServer* server = nullptr;
};

TEST_F(WinHttpClient, ReturnsStatusHeadersAndBodyAndSendsTheGivenHeaders) {
  // The header list is sent with the request; /request-headers echoes the headers back one per
  // line, and the check below relies on that format.
  auto response = make_winhttp_https_client(trusting_test_ca())->get(server->url("/etag"), {{"User-Agent", "probe/1"}});
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "203.0.113.0/24\n");
  EXPECT_EQ(find_header(*response, "etag"), "\"v1-abc\"");
  EXPECT_EQ(find_header(*response, "X-Absent"), std::nullopt);

  auto echoed =
      make_winhttp_https_client(trusting_test_ca())->get(server->url("/request-headers"), {{"User-Agent", "probe/1"}});
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_THAT(echoed->body, HasSubstr("User-Agent: probe/1\n"));
  // gzip where WinHTTP decodes it, else the plain body asked for explicitly.
  EXPECT_TRUE(echoed->body.find("Accept-Encoding: gzip\n") != std::string::npos ||
              echoed->body.find("Accept-Encoding: identity\n") != std::string::npos)
      << echoed->body;
}

TEST_F(WinHttpClient, ErrorStatusesAreResponsesNotTransportErrors) {
  // A 404 or a 503 still comes back as a value that carries its status; only a failed transfer
  // gives an error.
  for (auto [path, status] : {std::pair{"/missing", 404u}, {"/server-error", 503u}}) {
    auto response = get(path);
    ASSERT_TRUE(response.has_value()) << path << ": " << response.error();
    EXPECT_EQ(response->status, status) << path;
  }
  // An empty body is an empty string, not an error.
  auto empty = get("/empty");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->body, "");
}

TEST_F(WinHttpClient, DecodesGzipBodiesWithinTheLimit) {
  HM_SKIP_UNDER_WINE("WinHTTP refuses its decompression option");
  auto response = get("/gzip");
  ASSERT_TRUE(response.has_value()) << response.error();
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "192.0.2.0/24\n";
  EXPECT_EQ(response->body, expected);

  HttpsClientOptions small = trusting_test_ca();
  small.max_body_bytes = 4096;
  // The query asks for a body of 1000000 bytes; with the limit at 4096 the call must fail with
  // exactly this text.
  auto bomb = get("/gzip-bomb?bytes=1000000", small);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error(), "response body exceeds the limit of 4096 bytes");
}

TEST_F(WinHttpClient, FollowsUpToFiveRedirectsRelativeOrAbsolute) {
  // Five redirects is the most allowed, so this chain still ends in the final 200, while /chain/6
  // needs one more and fails.
  auto five = get("/chain/5");
  ASSERT_TRUE(five.has_value()) << five.error();
  EXPECT_EQ(five->status, 200u);
  EXPECT_EQ(five->body, "end of chain\n");
  // What comes back is the last response, not a redirect, so it has no Location header.
  EXPECT_EQ(find_header(*five, "Location"), std::nullopt);

  auto six = get("/chain/6");
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(six.error(), "more than 5 redirects");
}

TEST_F(WinHttpClient, RefusesPlainHttpAsUrlOrRedirectTarget) {
  auto redirected = get("/to-http");
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error(), "redirect to a non-https URL refused: http://" + server->host() + "/plain");

  // Plain http, another scheme and text that is no URL at all each give an error that starts with
  // the same words.
  for (std::string url : {"http://" + server->host() + "/plain", "ftp://" + server->host() + "/", std::string("plain")}) {
    auto direct = make_winhttp_https_client(trusting_test_ca())->get(url, {});
    ASSERT_FALSE(direct.has_value()) << url;
    EXPECT_THAT(direct.error(), StartsWith("only https URLs are fetched")) << url;
  }
}

TEST_F(WinHttpClient, AbandonsADownloadThatStallsButNotOneThatTrickles) {
  HttpsClientOptions options = trusting_test_ca();
  options.stall_limit = std::chrono::milliseconds(800);
  // 800 ms without a byte ends the download, whether the stall comes before the headers or in the
  // middle of the body.
  for (const char* path : {"/stall-before-headers", "/stall-in-body"}) {
    auto response = get(path, options);
    ASSERT_FALSE(response.has_value()) << path;
    EXPECT_EQ(response.error(), "download stalled: nothing received for 800 ms") << path;
  }
  // Twelve bytes a quarter of a second apart: three seconds in all, never a second without data.
  options.stall_limit = std::chrono::milliseconds(1000);
  // The whole download takes three times the limit, so it passes only if the limit is measured
  // from the last data received rather than over the whole transfer.
  auto trickle = get("/trickle?n=12&pause=0.25", options);
  ASSERT_TRUE(trickle.has_value()) << trickle.error();
  EXPECT_EQ(trickle->body, std::string(12, 't'));
}

// Uses no fixture, so it needs no local server and also runs outside Wine.
TEST(WinHttpClientAlone, GivesUpOnAServerThatNeverAnswersTheHandshake) {
  // A listening socket that is never accepted: the connection opens, the handshake never
  // completes, and the wait for it ends after the stall limit.
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname then reads
  // back for the URL.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  int length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  HttpsClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(500);
  options.stall_limit = std::chrono::milliseconds(800);
  auto response = make_winhttp_https_client(options)->get(
      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/plain", {});
  // The listener is closed only after get returns, so it stays open for the whole wait.
  closesocket(listener);
  WSACleanup();
  ASSERT_FALSE(response.has_value());
  // Wine reports the abandoned handshake as a failed secure channel (12157), not a time-out.
  if (!test::running_under_wine()) {
    EXPECT_THAT(response.error(), HasSubstr("timed out"));
  }
}

TEST_F(WinHttpClient, RefusesBodiesOverTheLimit) {
  HttpsClientOptions options = trusting_test_ca();
  options.max_body_bytes = 4096;
  // Exactly 4096 bytes is accepted, so the limit includes its own value; one byte more fails just
  // as a megabyte does.
  auto at_limit = get("/bytes?n=4096", options);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->body.size(), 4096u);
  for (const char* path : {"/bytes?n=4097", "/bytes?n=1000000"}) {
    auto response = get(path, options);
    ASSERT_FALSE(response.has_value()) << path;
    EXPECT_EQ(response.error(), "response body exceeds the limit of 4096 bytes") << path;
  }
}

TEST_F(WinHttpClient, RejectsACertificateFromAnAuthorityItWasNotGiven) {
  HttpsClientOptions other = trusting_test_ca();
  // Another authority's root is given in place of the one that signed the server's certificate.
  other.trusted_roots_pem = server->other_ca_pem();
  // The built-in roots do not know the test authority either.
  for (const HttpsClientOptions& options : {other, HttpsClientOptions{}}) {
    auto response = get("/plain", options);
    ASSERT_FALSE(response.has_value());
    // Each of the two options must be refused, and the check asks only for the word certificate
    // somewhere in the error.
    EXPECT_THAT(response.error(), HasSubstr("certificate"));
  }
}

}  // namespace
}  // namespace hm
