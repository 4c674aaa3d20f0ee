/*
 * Declares the records of the three learned-state files, the name arrays their enums are written
 * as, and a parse and a serialise function for each file. Each name array is indexed by enum value
 * in both directions, so a value added to an enum needs its name at the same position.
 */
#pragma once
// Records of the learned-state files: baseline.json, alerts.json and signers.json.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ip_addr.hpp"
#include "core/json_reader.hpp"
#include "core/utc_time.hpp"

namespace hm {

// The sets hold each distinct value once. first_seen and last_seen stay unset until given a time,
// and connections starts at 0.
struct AppProfile {
  std::set<std::string> countries;
  std::set<std::uint32_t> asns;
  std::set<std::uint16_t> ports;
  std::optional<UtcTime> first_seen;
  std::optional<UtcTime> last_seen;
  std::uint64_t connections = 0;
  bool operator==(const AppProfile&) const = default;
};

// Keyed by the executable path (exact text). The file defines no order; this one is sorted.
struct Baseline {
  std::map<std::string, AppProfile> apps;
  bool operator==(const Baseline&) const = default;
};

// The order of values matters: they are cast to and from positions in kAlertKindNames and
// kAlertStatusNames.
enum class AlertKind { NewApp, NewCountry, NewAsn, NewPort, WatchDeviation };
enum class AlertStatus { Open, Blocked, AllowedOnce, AddedToBaseline, AppBlocked, CountryBlocked, AsnBlocked };
inline constexpr std::array<std::string_view, 5> kAlertKindNames = {"NewApp", "NewCountry", "NewAsn", "NewPort",
                                                                    "WatchDeviation"};
inline constexpr std::array<std::string_view, 7> kAlertStatusNames = {
    "Open", "Blocked", "AllowedOnce", "AddedToBaseline", "AppBlocked", "CountryBlocked", "AsnBlocked"};

// Only country, asn and org may be absent. The writer emits null for a missing asn and passes
// country and org to the optional-string writer.
struct Alert {
  std::uint64_t id = 0;
  UtcTime ts;
  AlertKind kind = AlertKind::NewApp;
  std::string exe_path;
  std::string process_name;
  IpAddr remote;
  std::uint16_t remote_port = 0;
  std::optional<std::string> country;
  std::optional<std::uint32_t> asn;
  std::optional<std::string> org;
  std::uint8_t severity = 0;
  AlertStatus status = AlertStatus::Open;
  bool blocked_installed = false;
  bool operator==(const Alert&) const = default;
};

struct AlertsFile {
  // next_id is written apart from the alert list, so it is kept even when the list is empty.
  std::uint64_t next_id = 0;
  std::vector<Alert> alerts;
  bool operator==(const AlertsFile&) const = default;
};

// text is filled only by signed_by and error; the other factories leave it empty. A default
// SignerStatus is Unsigned with no text.
struct SignerStatus {
  enum class Kind { Signed, Unsigned, Invalid, Error };
  Kind kind = Kind::Unsigned;
  std::string text;  // the publisher of Signed, the message of Error

  static SignerStatus signed_by(std::string publisher) { return {Kind::Signed, std::move(publisher)}; }
  static SignerStatus unsigned_file() { return {Kind::Unsigned, {}}; }
  static SignerStatus invalid() { return {Kind::Invalid, {}}; }
  static SignerStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
  bool operator==(const SignerStatus&) const = default;
};
// Same order as Kind. Indices 0 and 3 are the text-bearing kinds that read_signer_status checks
// for.
inline constexpr std::array<std::string_view, 4> kSignerStatusNames = {"Signed", "Unsigned", "Invalid", "Error"};

struct SignerInfo {
  SignerStatus status;
  std::int64_t mtime = 0;  // seconds since 1970-01-01 UTC
  std::uint64_t size = 0;
  bool operator==(const SignerInfo&) const = default;
};

// Keyed by the file path as the signer cache keys it.
struct SignersFile {
  std::map<std::string, SignerInfo> entries;
  bool operator==(const SignersFile&) const = default;
};

std::expected<Baseline, JsonError> parse_baseline(std::string_view text);
std::expected<AlertsFile, JsonError> parse_alerts_file(std::string_view text);
std::expected<SignersFile, JsonError> parse_signers_file(std::string_view text);

// The pretty file texts (two-space indent, keys in record order).
std::string baseline_to_json(const Baseline& baseline);
std::string alerts_file_to_json(const AlertsFile& alerts);
std::string signers_file_to_json(const SignersFile& signers);

}  // namespace hm
