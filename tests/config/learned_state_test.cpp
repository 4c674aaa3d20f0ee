/*
 * Tests the JSON readers and writers of three learned-state files, baseline, alerts and signers,
 * on text only, without the disk. {} is a valid empty file for each, absent fields take defaults,
 * duplicate set items collapse, a repeated map key keeps its later value, and each writer's output
 * parses back to an equal record.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/learned_state.hpp"

namespace hm {
namespace {

// Has a half-second timestamp with a +01:00 offset and an unknown "future" key, and leaves out
// status, country, asn, org and blocked_installed so their defaults can be checked.
const char* const kAlert =
    R"({"id": 4, "ts": "2026-01-01T00:00:00.5+01:00", "kind": "WatchDeviation", "exe_path": "C:\\a.exe",)"
    R"( "process_name": "a.exe", "remote": "::1", "remote_port": 443, "severity": 5, "future": {"x": 1}})";

TEST(LearnedState, EmptyObjectsAreValidFiles) {
  EXPECT_EQ(parse_baseline("{}").value(), Baseline{});
  EXPECT_EQ(parse_alerts_file("{}").value(), AlertsFile{});
  EXPECT_EQ(parse_signers_file("{}").value(), SignersFile{});
  auto profile = parse_baseline(R"({"apps": {"C:\\a.exe": {}}})");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->apps.at("C:\\a.exe"), AppProfile{});
}

TEST(LearnedState, AlertDefaultsAndValues) {
  auto file = parse_alerts_file(std::string(R"({"next_id": 4, "alerts": [)") + kAlert + "]}");
  ASSERT_TRUE(file) << file.error().text();
  const Alert& a = file->alerts.at(0);
  EXPECT_EQ(a.status, AlertStatus::Open);
  EXPECT_FALSE(a.blocked_installed);
  EXPECT_FALSE(a.country || a.asn || a.org);
  EXPECT_EQ(a.kind, AlertKind::WatchDeviation);
  // One hour is taken off for UTC, and the .5 is written as .500.
  EXPECT_EQ(format_rfc3339(a.ts), "2025-12-31T23:00:00.500Z");
  EXPECT_EQ(to_string(a.remote), "::1");
  EXPECT_EQ(a.severity, 5);
}

TEST(LearnedState, SetsCollapseAndMapsKeepTheLaterValue) {
  auto b = parse_baseline(
      R"({"apps": {"x": {"countries": ["SE", "DE", "SE"], "ports": [443, 80], "connections": 1},)"
      R"( "x": {"connections": 2}}})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->apps.at("x").connections, 2u);
  auto c = parse_baseline(R"({"apps": {"y": {"countries": ["SE", "DE", "SE"], "ports": [443, 80]}}})").value();
  // Sets come back sorted with duplicates removed.
  EXPECT_EQ(c.apps.at("y").countries, (std::set<std::string>{"DE", "SE"}));
  EXPECT_EQ(c.apps.at("y").ports, (std::set<std::uint16_t>{80, 443}));
}

TEST(LearnedState, SignerStatusForms) {
  auto s = parse_signers_file(
      R"({"entries": {"a": {"status": {"Unsigned": null}, "mtime": -5, "size": 1},)"
      R"( "b": {"status": {"Signed": "Microsoft Corporation"}, "mtime": 1, "size": 2},)"
      R"( "c": ["Invalid", 0, 0], "d": {"status": {"Error": "bad"}, "mtime": 0, "size": 0}}})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->entries.at("a").status, SignerStatus::unsigned_file());
  EXPECT_EQ(s->entries.at("a").mtime, -5);
  EXPECT_EQ(s->entries.at("b").status, SignerStatus::signed_by("Microsoft Corporation"));
  EXPECT_EQ(s->entries.at("c").status, SignerStatus::invalid());
  EXPECT_EQ(s->entries.at("d").status, SignerStatus::error("bad"));
  // A lowercase plain string is rejected, while the writer's own "Unsigned" string reads back, as
  // WritersRoundTrip shows.
  EXPECT_FALSE(parse_signers_file(R"({"entries": {"a": {"status": "unsigned", "mtime": 0, "size": 0}}})"));
}

TEST(LearnedState, WritersRoundTrip) {
  Baseline b;
  AppProfile p;
  p.countries = {"US", "DE"};
  p.asns = {15169, 3};
  p.ports = {443};
  p.first_seen = UtcTime{1'700'000'000, 0};
  p.connections = 12;
  b.apps["C:\\b.exe"] = p;
  // Added after b.exe, yet written first: map keys are written in sorted order.
  b.apps["C:\\a.exe"] = AppProfile{};
  std::string baseline_text = baseline_to_json(b);
  EXPECT_EQ(baseline_text,
            "{\n  \"apps\": {\n    \"C:\\\\a.exe\": {\n      \"countries\": [],\n      \"asns\": [],\n"
            "      \"ports\": [],\n      \"first_seen\": null,\n      \"last_seen\": null,\n      \"connections\": 0\n"
            "    },\n    \"C:\\\\b.exe\": {\n      \"countries\": [\n        \"DE\",\n        \"US\"\n      ],\n"
            "      \"asns\": [\n        3,\n        15169\n      ],\n      \"ports\": [\n        443\n      ],\n"
            "      \"first_seen\": \"2023-11-14T22:13:20Z\",\n      \"last_seen\": null,\n      \"connections\": 12\n"
            "    }\n  }\n}");
  EXPECT_EQ(parse_baseline(baseline_text).value(), b);

  AlertsFile alerts;
  alerts.next_id = 9;
  Alert a;
  a.id = 9;
  a.ts = UtcTime{1'700'000'000, 1'000'000};
  a.kind = AlertKind::NewAsn;
  a.exe_path = "C:\\a.exe";
  a.process_name = "a.exe";
  a.remote = parse_ip("2606:4700::1111").value();
  a.remote_port = 65535;
  a.country = "US";
  a.asn = 13335;
  a.org = "Cloudflare \"CF\"";
  a.severity = 255;
  a.status = AlertStatus::AsnBlocked;
  a.blocked_installed = true;
  alerts.alerts = {a};
  std::string alerts_text = alerts_file_to_json(alerts);
  EXPECT_NE(alerts_text.find("\"remote\": \"2606:4700::1111\",\n      \"remote_port\": 65535,\n      \"country\": \"US\","),
            std::string::npos);
  EXPECT_EQ(parse_alerts_file(alerts_text).value(), alerts);
  // An empty alerts file still writes next_id and an empty list.
  EXPECT_EQ(alerts_file_to_json(AlertsFile{}), "{\n  \"next_id\": 0,\n  \"alerts\": []\n}");

  SignersFile signers;
  signers.entries["a"] = SignerInfo{SignerStatus::signed_by("Pub"), -1, 7};
  signers.entries["b"] = SignerInfo{SignerStatus::unsigned_file(), 0, 0};
  std::string signers_text = signers_file_to_json(signers);
  // A status with a payload is written as a one-key object, while Unsigned, which has none, is
  // written as a bare string.
  EXPECT_EQ(signers_text,
            "{\n  \"entries\": {\n    \"a\": {\n      \"status\": {\n        \"Signed\": \"Pub\"\n      },\n"
            "      \"mtime\": -1,\n      \"size\": 7\n    },\n    \"b\": {\n      \"status\": \"Unsigned\",\n"
            "      \"mtime\": 0,\n      \"size\": 0\n    }\n  }\n}");
  EXPECT_EQ(parse_signers_file(signers_text).value(), signers);
}

}  // namespace
}  // namespace hm
