/*
 * Tests how drop_record turns a filtering engine's BlockEvent into a Connection for the event log,
 * filling country, ASN and organisation from an IpTables lookup of the remote address. One test
 * traces a whole event to its exact JSON log line, then checks what a record keeps when the event
 * lacks a path, a same-family local address or a known remote. The other test checks that the raw
 * IP protocol number is kept in both the JSON line and the CSV row.
 */
#include "log/drop_record.hpp"

#include <gtest/gtest.h>

#include "log/csv_export.hpp"
#include "log/event_log.hpp"
#include "../monitor/ip_tables_fixture.hpp"

namespace hm {
namespace {

// One table range mapped to AU with ASN 4608 and its organisation name, so only remotes inside
// that range get a country, ASN and organisation.
std::shared_ptr<const IpTables> tables_with_one_range() {
  return testing::fixture_ip_tables({{"203.0.0.0", "203.0.255.255", CountryCode{'A', 'U'}, 4608}},
                                    {{4608, "APNIC Research"}});
}

TEST(DropRecord, FromABlockEvent) {
  auto tables = tables_with_one_range();
  BlockEvent e;
  e.app_path = "\\device\\harddiskvolume3\\program files\\app\\app.exe";
  e.filter_id = 81234;
  e.time = UtcTime{1'800'000'000, 5'000'000};
  e.remote = *parse_ip("203.0.10.20");
  e.local = *parse_ip("192.168.7.9");
  e.pid = 4242;
  e.remote_port = 443;
  e.local_port = 50123;
  e.protocol = 6;
  // The process name is the last component of app_path, and protocol 6 becomes Tcp. The 5'000'000
  // nanoseconds are written as ".005".
  Connection c = drop_record(e, *tables);
  EXPECT_EQ(event_json_line({LogEventKind::Block, e.filter_id, c}),
            R"({"kind":"block","filter_id":81234,"timestamp":"2027-01-15T08:00:00.005Z","pid":4242,)"
            R"("process_name":"app.exe","exe_path":"\\device\\harddiskvolume3\\program files\\app\\app.exe",)"
            R"("proto":"Tcp","local_addr":"192.168.7.9:50123","remote_addr":"203.0.10.20","remote_port":443,)"
            R"("country":"AU","state":null,"asn":4608,"org":"APNIC Research"})");

  // An event that gave no address of the remote's family: the unspecified one.
  e.app_path.clear();
  e.protocol = 17;
  e.remote = *parse_ip("2001:db8::1");
  c = drop_record(e, *tables);
  EXPECT_EQ(c.process_name, "");
  EXPECT_EQ(c.proto, Proto::Udp);
  EXPECT_EQ(c.local_addr, (SocketAddr{*parse_ip("::"), 50123}));
  EXPECT_EQ(c.country, std::nullopt);
  EXPECT_EQ(c.asn, std::nullopt);
  EXPECT_EQ(c.state, std::nullopt);
}

// A refused packet keeps its own protocol in the log line and the CSV export: a refused ping is
// ICMP, not TCP.
TEST(DropRecord, KeepsTheRefusedPacketsProtocol) {
  auto tables = tables_with_one_range();
  struct Case {
    std::uint8_t number;
    const char* logged;
    const char* exported;
  };
  // Each protocol number maps to a JSON name and an upper-case CSV name. Numbers with no name of
  // their own, such as 132 or 0, become "Ip" or "IP" followed by the number.
  for (const Case& c : {Case{6, "Tcp", "TCP"}, Case{17, "Udp", "UDP"}, Case{1, "Icmp", "ICMP"},
                        Case{58, "IcmpV6", "ICMPv6"}, Case{132, "Ip132", "IP132"}, Case{0, "Ip0", "IP0"}}) {
    SCOPED_TRACE(c.number);
    BlockEvent e;
    e.filter_id = 7;
    e.remote = *parse_ip("203.0.10.20");
    e.protocol = c.number;
    const LogEvent event{LogEventKind::Block, e.filter_id, drop_record(e, *tables)};
    EXPECT_NE(event_json_line(event).find(std::string(R"("proto":")") + c.logged + R"(",)"), std::string::npos)
        << event_json_line(event);
    // The event gives no local address, so the column after the protocol holds the unspecified
    // IPv4 address with port 0.
    EXPECT_NE(event_csv_line(event).find(std::string(",") + c.exported + ",0.0.0.0:0,"), std::string::npos)
        << event_csv_line(event);
  }
}

}  // namespace
}  // namespace hm
