// Redirect targets and raw response heads, as a client on a system library that leaves them
// to its caller works them out.
#include "platform/http_message.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

// Each reference is resolved against a base whose last segment carries a parameter and whose path
// has a query. For example, "../g" first drops "d;p" to leave /b/c/, then ".." climbs to /b/,
// which gives /b/g. Climbing past the root stops at "/". A fragment never reaches the result, so
// "#frag" and "" both give the base back. Spaces around the reference are trimmed.
TEST(ResolveReference, LocationsOfEveryFormReadAgainstTheCurrentUrl) {
  const std::string base = "https://a.example/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"https://other.example/x", "https://other.example/x"},
      {"HTTP://other.example/x", "HTTP://other.example/x"},
      {"//other.example:8443/x?y", "https://other.example:8443/x?y"},
      {"/chain/4", "https://a.example/chain/4"},
      {"g", "https://a.example/b/c/g"},
      {"./g", "https://a.example/b/c/g"},
      {"g/", "https://a.example/b/c/g/"},
      {"../g", "https://a.example/b/g"},
      {"../../../../g", "https://a.example/g"},
      {"/./g/../h", "https://a.example/h"},
      {"?y", "https://a.example/b/c/d;p?y"},
      {"g?y#frag", "https://a.example/b/c/g?y"},
      {"#frag", "https://a.example/b/c/d;p?q"},
      {"", "https://a.example/b/c/d;p?q"},
      {"  /spaced  ", "https://a.example/spaced"},
  };
  for (auto [reference, expected] : cases) EXPECT_EQ(resolve_reference(base, reference), expected) << reference;
  // A base with no path at all still gets a "/" before a relative segment.
  EXPECT_EQ(resolve_reference("https://a.example", "x"), "https://a.example/x");
}

// A redirect that leaves https must stay refused once resolved. The scheme check ignores case
// ("HTTPS" passes), but it refuses "https:/x" with a single slash.
TEST(ResolveReference, ATargetOfAnotherSchemeStaysRefusedAfterResolving) {
  EXPECT_TRUE(is_https_url(resolve_reference("https://a.example/x", "//b.example/y")));
  EXPECT_TRUE(is_https_url(resolve_reference("https://a.example/x", "y")));
  EXPECT_TRUE(is_https_url("HTTPS://a.example/"));
  for (const char* target : {"http://a.example/plain", "ftp://a.example/", "file:///etc/passwd", "https:/x", "javascript:x"})
    EXPECT_FALSE(is_https_url(resolve_reference("https://a.example/x", target))) << target;
}

// The status line and a line without a colon give no entry. A folded line is joined to the one
// before it with one space. Whitespace around a value is trimmed. Names keep their case, and
// repeated names stay as separate entries in order. That gives five entries: eTaG, X-Long, two
// Set-Cookie and Empty.
TEST(ParseHeaderBlock, NamesValuesAndFoldedLinesInOrder) {
  const auto headers = parse_header_block(
      "HTTP/1.1 200 OK\r\n"
      "eTaG: \"v1\"\r\n"
      "X-Long:  first\r\n"
      " \t second \r\n"
      "Set-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\n"
      "Empty:\r\n"
      "no colon here\r\n"
      "\r\n");
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0].name, "eTaG");
  EXPECT_EQ(headers[0].value, "\"v1\"");
  EXPECT_EQ(headers[1].value, "first second");
  EXPECT_EQ(headers[2].value, "a=1");
  EXPECT_EQ(headers[3].value, "b=2");
  EXPECT_EQ(headers[4].name, "Empty");
  EXPECT_EQ(headers[4].value, "");
  // An empty block yields no headers.
  EXPECT_TRUE(parse_header_block("").empty());
}

}  // namespace
}  // namespace hm
