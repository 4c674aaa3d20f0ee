/*
 * Checks that parse_ip reads IPv4 and IPv6 text and that to_string writes it back in one standard
 * form. Malformed text gets a single fixed error, and a SocketAddr puts an IPv6 address in
 * brackets before the port.
 */
#include "core/ip_addr.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

// Output uses lowercase hex and shortens only the longest run of zero groups, so 1:0:0:2:0:0:0:3
// keeps its first, shorter run; dotted form is kept for ::ffff: addresses but not for 64:ff9b::.
TEST(IpText, RoundTripsInStandardForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80::0:0:1", "fe80::1"},
      {"::ffff:8.8.8.8", "::ffff:8.8.8.8"},
      {"::ffff:0808:0808", "::ffff:8.8.8.8"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(to_string(*ip), c.out) << c.in;
  }
}

TEST(IpText, RejectsMalformed) {
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "", "1::2::3", ":::", "12345::",
                          "1:2:3:4:5:6:7:8:9", "g::1", "::1.2.3"}) {
    auto ip = parse_ip(bad);
    ASSERT_FALSE(ip) << bad;
    EXPECT_EQ(ip.error(), "invalid IP address syntax");
  }
}

TEST(SocketText, BracketsIpv6) {
  EXPECT_EQ(to_string(SocketAddr{*parse_ip("10.0.0.1"), 443}), "10.0.0.1:443");
  EXPECT_EQ(to_string(SocketAddr{*parse_ip("2001:db8::1"), 80}), "[2001:db8::1]:80");
}

}  // namespace
}  // namespace hm
