// The Connections tab's rows without the toolkit: order, filters and cell texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/connection_rows.hpp"

namespace hm {
namespace {

// Every row shares timestamp 1000, port 8443 and an executable path under C:\Apps\, so only the
// given fields tell rows apart.
Connection row(std::string process, const char* remote, std::optional<std::string> country,
               std::optional<std::uint32_t> state, Proto proto = Proto::Tcp) {
  Connection c;
  c.timestamp = UtcTime{1'000, 0};
  c.process_name = process;
  c.exe_path = "C:\\Apps\\" + process;
  c.proto = proto;
  c.remote_addr = *parse_ip(remote);
  c.remote_port = 8443;
  c.country = std::move(country);
  c.state = state;
  return c;
}

std::vector<std::string> names(const std::vector<const Connection*>& rows) {
  std::vector<std::string> out;
  for (const Connection* r : rows) out.push_back(r->process_name);
  return out;
}

class Filters : public ::testing::Test {
 protected:
  // The TCP states are 5, 11 and 8, and the UDP row has none. With the default filter, the rows in
  // states 11 and 8 (curl.exe and sync.exe) are hidden.
  Filters() {
    rows_[0] = row("Firefox.exe", "93.184.216.34", "US", 5);
    rows_[0].asn = 15133;
    rows_[0].org = "Edgecast Inc";
    rows_[1] = row("curl.exe", "2001:db8::7", "de", 11);
    rows_[2] = row("dns.exe", "8.8.8.8", std::nullopt, std::nullopt, Proto::Udp);
    rows_[3] = row("sync.exe", "1.1.1.1", "US", 8);
    for (const Connection& r : rows_) all_.push_back(&r);
  }
  std::vector<std::string> shown(ConnectionFilter filter) { return names(filter_connection_rows(all_, filter)); }

  Connection rows_[4];
  std::vector<const Connection*> all_;
};

TEST_F(Filters, SearchTextIsFoundInNameAddressCountryOrganisationAndProtocolIgnoringAsciiCase) {
  struct Case {
    const char* search;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {"Firefox.exe", "dns.exe"}},          // closing rows hidden by default
      {"FIREFOX", {"Firefox.exe"}},              // upper case finds a mixed-case name
      {"tcp", {"Firefox.exe"}},                  // the protocol text
      {"udp", {"dns.exe"}},
      {"93.184", {"Firefox.exe"}},               // the address without the port
      {"8443", {}},                              // the port is not searched
      {"edgecast", {"Firefox.exe"}},             // the organisation
      {"34 us edgecast", {"Firefox.exe"}},       // across the joining blanks
      {"apps", {}},                              // the executable path is not searched
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown({.search_text = c.search}), c.expected) << "search " << c.search;
}

TEST_F(Filters, ShowClosingRevealsClosedCloseWaitAndTimeWaitOnly) {
  EXPECT_EQ(shown({.show_closing = true}), (std::vector<std::string>{"Firefox.exe", "curl.exe", "dns.exe", "sync.exe"}));
  // Across states 1 to 13, only 1, 8 and 11 are hidden without show_closing.
  for (std::uint32_t state = 1; state <= 13; ++state) {
    Connection c = row("x.exe", "9.9.9.9", "US", state);
    const Connection* one[] = {&c};
    const bool hidden = state == 1 || state == 8 || state == 11;
    EXPECT_EQ(filter_connection_rows(one, {}).empty(), hidden) << "state " << state;
  }
}

TEST_F(Filters, CountryAndProcessFiltersIgnoreAsciiCaseAndDropRowsWithout) {
  // Country matching ignores letter case, so "DE" finds the "de" row, and rows with no country are
  // dropped.
  EXPECT_EQ(shown({.country = "DE", .show_closing = true}), std::vector<std::string>{"curl.exe"});
  EXPECT_EQ(shown({.country = "us"}), std::vector<std::string>{"Firefox.exe"});
  // The process filter compares the whole executable path ignoring case. A folder prefix such as
  // "C:\Apps" matches no row.
  EXPECT_EQ(shown({.show_closing = true, .process = "c:\\apps\\SYNC.EXE"}), std::vector<std::string>{"sync.exe"});
  EXPECT_EQ(shown({.process = "C:\\Apps"}), std::vector<std::string>{});
}

TEST(ConnectionRows, SortIsNewestFirstAndKeepsTheTableOrderForEqualTimes) {
  ConnectionTable table;
  for (int i = 0; i < 50; ++i) {
    Connection c = row(fmt::format("p{}", i), "9.9.9.9", "US", 5);
    // Rows with i divisible by 3 (17 of the 50) share the newest time, 500. The others get 100 +
    // i, which is at most 149. The distinct local ports give each row its own key.
    c.timestamp = UtcTime{i % 3 == 0 ? 500 : 100 + i, 0};
    c.local_addr.port = static_cast<std::uint16_t>(i);
    table.emplace(conn_key(c), c);
  }
  std::vector<std::string> iteration_order_of_500;
  for (const auto& [key, c] : table)
    if (c.timestamp.secs == 500) iteration_order_of_500.push_back(c.process_name);

  const std::vector<const Connection*> sorted = sort_connection_rows(table);
  ASSERT_EQ(sorted.size(), 50u);
  for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_GE(sorted[i - 1]->timestamp, sorted[i]->timestamp);
  const std::vector<std::string> sorted_names = names(sorted);
  const std::vector<std::string> first(sorted_names.begin(), sorted_names.begin() + 17);
  // The 17 equal-time rows must come first, in the order the table iterates them.
  EXPECT_EQ(first, iteration_order_of_500);
}

TEST(ConnectionRows, CellTexts) {
  EXPECT_EQ(isp_cell_text(std::nullopt), "");
  EXPECT_EQ(isp_cell_text(std::string(24, 'a')), std::string(24, 'a'));
  // The cut keeps 24 bytes and adds an ellipsis only when the text is longer than 24.
  EXPECT_EQ(isp_cell_text(std::string(25, 'a')), std::string(24, 'a') + "…");
  // "é" takes bytes 23 and 24: the cut goes before it rather than through it.
  EXPECT_EQ(isp_cell_text(std::string(23, 'a') + "éz"), std::string(23, 'a') + "…");

  EXPECT_EQ(remote_text(*parse_ip("2001:db8::1"), 443), "2001:db8::1:443");
  EXPECT_EQ(country_text(std::nullopt), "?");
  EXPECT_EQ(tcp_state_text(5u), "ESTABLISHED");
  EXPECT_EQ(tcp_state_text(12u), "DELETE_TCB");
  EXPECT_EQ(tcp_state_text(0u), "?");
  EXPECT_EQ(tcp_state_text(13u), "?");
  EXPECT_EQ(tcp_state_text(std::nullopt), "");
  // 61.5 seconds shows as "1m01s", with the fraction dropped and the seconds padded to two digits.
  EXPECT_EQ(age_text(UtcTime{100, 0}, UtcTime{161, 500'000'000}), "1m01s");
  EXPECT_EQ(age_text(UtcTime{200, 0}, UtcTime{100, 0}), "0ms");  // first seen in the future
}

TEST(ConnectionRows, ABlockedCountryOrAsnMarksTheRow) {
  Blocklist rules;
  rules.countries = {"DE"};
  rules.asns = {64500};
  Connection c = row("a.exe", "9.9.9.9", "US", 5);
  EXPECT_FALSE(connection_row_blocked(c, rules));
  c.asn = 64500;
  EXPECT_TRUE(connection_row_blocked(c, rules));
  c = row("a.exe", "9.9.9.9", "de", 5);
  // The country comparison here is exact: a lower-case "de" does not match the blocked "DE".
  EXPECT_FALSE(connection_row_blocked(c, rules));  // exact comparison
  c.country = "DE";
  EXPECT_TRUE(connection_row_blocked(c, rules));
}

TEST(ConnectionRows, ProcessChipLabel) {
  ConnectionTable table;
  Connection c = row("Tool.exe", "9.9.9.9", "US", 5);
  table.emplace(conn_key(c), c);
  // A row whose executable path matches ignoring case gives its process name. Otherwise the last
  // path component is used, with forward slashes and a trailing separator also handled. A bare
  // drive root or an empty path gives nothing.
  EXPECT_EQ(process_chip_label(table, "c:\\apps\\tool.exe"), "Tool.exe");        // from its row
  EXPECT_EQ(process_chip_label(table, "D:\\Other\\idle.exe"), "idle.exe");       // no row: the file name
  EXPECT_EQ(process_chip_label(table, "D:/Other/"), "Other");
  EXPECT_EQ(process_chip_label(table, "System"), "System");
  EXPECT_EQ(process_chip_label(table, "C:\\"), std::nullopt);                     // no file name
  EXPECT_EQ(process_chip_label(table, ""), std::nullopt);
}

}  // namespace
}  // namespace hm
