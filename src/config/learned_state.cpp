/*
 * Reads and writes the three learned-state JSON files. Each record reader passes its field table
 * to read_record, whose callback receives the index of each field found, and the callback's switch
 * must list its cases in table order, with the last field falling to default. Enums travel as
 * their names: the writer indexes a name array with the enum value, and the reader casts the
 * matched index back, so arrays and enums must share one order. The writers emit keys in table
 * order, in the shapes the readers accept.
 */
#include "config/learned_state.hpp"

#include "config/record_io.hpp"
#include "core/json_writer.hpp"

namespace hm {

namespace {

// Each entry pairs a JSON key with a flag handed to read_record. A field's position in its table
// is the index its reader's switch receives.
constexpr std::array<RecordField, 1> kBaselineFields = {{{"apps", false}}};
constexpr std::array<RecordField, 6> kAppProfileFields = {{
    {"countries", false},
    {"asns", false},
    {"ports", false},
    {"first_seen", false},
    {"last_seen", false},
    {"connections", false},
}};
constexpr std::array<RecordField, 2> kAlertsFileFields = {{{"next_id", false}, {"alerts", false}}};
// read_alert's cases 0 to 11 plus default follow this order exactly, so inserting a field shifts
// every later index.
constexpr std::array<RecordField, 13> kAlertFields = {{
    {"id", true},
    {"ts", true},
    {"kind", true},
    {"exe_path", true},
    {"process_name", true},
    {"remote", true},
    {"remote_port", true},
    {"country", false},
    {"asn", false},
    {"org", false},
    {"severity", true},
    {"status", false},
    {"blocked_installed", false},
}};
constexpr std::array<RecordField, 1> kSignersFileFields = {{{"entries", false}}};
constexpr std::array<RecordField, 3> kSignerInfoFields = {{{"status", true}, {"mtime", true}, {"size", true}}};

// A JSON object read as a map from text to values; a key given twice keeps its later value.
template <class Value, class ReadValue>
JsonResult<std::map<std::string, Value>> read_text_map(JsonReader& r, ReadValue read_value) {
  std::map<std::string, Value> out;
  auto result = r.read_map("a map", [&](JsonReader::MapAccess& map) -> JsonResult<void> {
    for (;;) {
      // next_key yields an error, an empty optional at the end of the object, or the next key. The
      // empty case ends the loop successfully.
      auto key = map.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      // A failure from map.value() returns before read_value touches the shared reader.
      HM_JSON_CHECK(map.value());
      auto value = read_value(r);
      if (!value) return std::unexpected(value.error());
      out.insert_or_assign(std::move(**key), std::move(*value));
    }
  });
  if (!result) return std::unexpected(result.error());
  return out;
}

JsonResult<AppProfile> read_app_profile(JsonReader& r) {
  AppProfile p;
  // Fields the callback is not called for keep the defaults of AppProfile: empty sets, no
  // timestamps and 0 connections.
  auto present = read_record(r, "AppProfile", kAppProfileFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0:
        // Reading into sets collapses repeated countries, AS numbers or ports in the file to one
        // each.
        HM_JSON_ASSIGN(p.countries, read_collection<std::set<std::string>>(in, [](JsonReader& v) { return v.read_string(); }));
        break;
      case 1:
        HM_JSON_ASSIGN(p.asns, read_collection<std::set<std::uint32_t>>(in, [](JsonReader& v) { return v.read_u32(); }));
        break;
      case 2:
        HM_JSON_ASSIGN(p.ports, read_collection<std::set<std::uint16_t>>(in, [](JsonReader& v) { return v.read_u16(); }));
        break;
      case 3: HM_JSON_ASSIGN(p.first_seen, read_optional_timestamp(in)); break;
      case 4: HM_JSON_ASSIGN(p.last_seen, read_optional_timestamp(in)); break;
      default: HM_JSON_ASSIGN(p.connections, in.read_u64()); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return p;
}

JsonResult<std::map<std::string, AppProfile>> read_baseline_apps(JsonReader& r) {
  return read_text_map<AppProfile>(r, read_app_profile);
}

JsonResult<AlertKind> read_alert_kind(JsonReader& r) {
  // The result is the position of the matched name in kAlertKindNames. The cast relies on
  // AlertKind listing its values in that order.
  auto index = r.read_unit_enum(kAlertKindNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<AlertKind>(*index);
}

JsonResult<AlertStatus> read_alert_status(JsonReader& r) {
  auto index = r.read_unit_enum(kAlertStatusNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<AlertStatus>(*index);
}

JsonResult<Alert> read_alert(JsonReader& r) {
  Alert a;
  auto present = read_record(r, "Alert", kAlertFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0: HM_JSON_ASSIGN(a.id, in.read_u64()); break;
      case 1: HM_JSON_ASSIGN(a.ts, in.read_timestamp()); break;
      case 2: HM_JSON_ASSIGN(a.kind, read_alert_kind(in)); break;
      case 3: HM_JSON_ASSIGN(a.exe_path, in.read_string()); break;
      case 4: HM_JSON_ASSIGN(a.process_name, in.read_string()); break;
      case 5: HM_JSON_ASSIGN(a.remote, in.read_ip()); break;
      case 6: HM_JSON_ASSIGN(a.remote_port, in.read_u16()); break;
      case 7: HM_JSON_ASSIGN(a.country, read_optional_string(in)); break;
      case 8: HM_JSON_ASSIGN(a.asn, read_optional<std::uint32_t>(in, [](JsonReader& v) { return v.read_u32(); })); break;
      case 9: HM_JSON_ASSIGN(a.org, read_optional_string(in)); break;
      case 10: HM_JSON_ASSIGN(a.severity, in.read_u8()); break;
      case 11: HM_JSON_ASSIGN(a.status, read_alert_status(in)); break;
      default: HM_JSON_ASSIGN(a.blocked_installed, in.read_bool()); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return a;
}

JsonResult<std::vector<Alert>> read_alert_list(JsonReader& r) {
  return read_collection<std::vector<Alert>>(r, read_alert);
}

JsonResult<SignerStatus> read_signer_status(JsonReader& r) {
  SignerStatus status;
  auto index = r.read_enum(kSignerStatusNames, [&](std::size_t i, JsonReader* payload) -> JsonResult<void> {
    // Indices 0 and 3 are Signed and Error in kSignerStatusNames, the two kinds that keep text.
    const bool carries_text = i == 0 || i == 3;
    // A null payload means the variant was a bare name such as "Unsigned". Signed or Error written
    // that way is rejected, since both need their text.
    if (!payload) {
      if (carries_text) return std::unexpected(invalid_type_error("unit variant", "newtype variant"));
      return {};
    }
    // A payload on a text-less kind must itself be a unit. A text-bearing kind reads its payload
    // as a string, so {"Signed": "X"} gives kind Signed with text "X".
    if (!carries_text) return payload->read_unit();
    HM_JSON_ASSIGN(status.text, payload->read_string());
    return {};
  });
  if (!index) return std::unexpected(index.error());
  // Kind follows the order of kSignerStatusNames, so the index casts straight to it.
  status.kind = static_cast<SignerStatus::Kind>(*index);
  return status;
}

JsonResult<SignerInfo> read_signer_info(JsonReader& r) {
  SignerInfo s;
  auto present = read_record(r, "SignerInfo", kSignerInfoFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0: HM_JSON_ASSIGN(s.status, read_signer_status(in)); break;
      // mtime is read signed and size unsigned, matching the writer's i64 and u64.
      case 1: HM_JSON_ASSIGN(s.mtime, in.read_i64()); break;
      default: HM_JSON_ASSIGN(s.size, in.read_u64()); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return s;
}

JsonResult<std::map<std::string, SignerInfo>> read_signer_entries(JsonReader& r) {
  return read_text_map<SignerInfo>(r, read_signer_info);
}

}  // namespace

std::expected<Baseline, JsonError> parse_baseline(std::string_view text) {
  return parse_json_document<Baseline>(text, [](JsonReader& r) -> JsonResult<Baseline> {
    Baseline b;
    // The baseline has a single field, so the index is ignored.
    auto present = read_record(r, "Baseline", kBaselineFields, [&](std::size_t, JsonReader& in) -> JsonResult<void> {
      HM_JSON_ASSIGN(b.apps, read_baseline_apps(in));
      return {};
    });
    if (!present) return std::unexpected(present.error());
    return b;
  });
}

std::expected<AlertsFile, JsonError> parse_alerts_file(std::string_view text) {
  return parse_json_document<AlertsFile>(text, [](JsonReader& r) -> JsonResult<AlertsFile> {
    AlertsFile f;
    auto present = read_record(r, "AlertsFile", kAlertsFileFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
      // Index 0 is next_id; any other index is alerts, the table's second field.
      if (i == 0)
        HM_JSON_ASSIGN(f.next_id, in.read_u64());
      else
        HM_JSON_ASSIGN(f.alerts, read_alert_list(in));
      return {};
    });
    if (!present) return std::unexpected(present.error());
    return f;
  });
}

std::expected<SignersFile, JsonError> parse_signers_file(std::string_view text) {
  return parse_json_document<SignersFile>(text, [](JsonReader& r) -> JsonResult<SignersFile> {
    SignersFile f;
    auto present = read_record(r, "SignersFile", kSignersFileFields, [&](std::size_t, JsonReader& in) -> JsonResult<void> {
      HM_JSON_ASSIGN(f.entries, read_signer_entries(in));
      return {};
    });
    if (!present) return std::unexpected(present.error());
    return f;
  });
}

std::string baseline_to_json(const Baseline& baseline) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("apps");
  w.begin_object();
  // baseline.apps is a std::map, so profiles are written in byte order of their path keys,
  // whatever order the file had.
  for (const auto& [path, p] : baseline.apps) {
    w.key(path);
    w.begin_object();
    write_string_set(w, "countries", p.countries);
    write_u64_set(w, "asns", p.asns);
    write_u64_set(w, "ports", p.ports);
    write_optional_timestamp(w, "first_seen", p.first_seen);
    write_optional_timestamp(w, "last_seen", p.last_seen);
    w.key("connections");
    w.u64(p.connections);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::string alerts_file_to_json(const AlertsFile& file) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("next_id");
  w.u64(file.next_id);
  w.key("alerts");
  w.begin_array();
  for (const auto& a : file.alerts) {
    w.begin_object();
    w.key("id");
    w.u64(a.id);
    write_timestamp(w, "ts", a.ts);
    w.key("kind");
    // The name comes from indexing kAlertKindNames with the enum value, the inverse of
    // read_alert_kind's cast.
    w.string(kAlertKindNames[static_cast<std::size_t>(a.kind)]);
    w.key("exe_path");
    w.string(a.exe_path);
    w.key("process_name");
    w.string(a.process_name);
    w.key("remote");
    // The address is written as text and read back with read_ip.
    w.string(to_string(a.remote));
    w.key("remote_port");
    w.u64(a.remote_port);
    write_optional_string(w, "country", a.country);
    // An absent asn is written as null rather than left out, so the key appears in every alert.
    w.key("asn");
    if (a.asn)
      w.u64(*a.asn);
    else
      w.null();
    write_optional_string(w, "org", a.org);
    w.key("severity");
    w.u64(a.severity);
    w.key("status");
    w.string(kAlertStatusNames[static_cast<std::size_t>(a.status)]);
    w.key("blocked_installed");
    w.boolean(a.blocked_installed);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string signers_file_to_json(const SignersFile& file) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  w.key("entries");
  w.begin_object();
  for (const auto& [path, info] : file.entries) {
    w.key(path);
    w.begin_object();
    w.key("status");
    const std::string_view name = kSignerStatusNames[static_cast<std::size_t>(info.status.kind)];
    // Signed and Error are written as a one-key object such as {"Signed": "X"}, and the other
    // kinds as a bare name. These are the two shapes read_signer_status tells apart.
    if (info.status.kind == SignerStatus::Kind::Signed || info.status.kind == SignerStatus::Kind::Error) {
      w.begin_object();
      w.key(name);
      w.string(info.status.text);
      w.end_object();
    } else {
      w.string(name);
    }
    w.key("mtime");
    w.i64(info.mtime);
    w.key("size");
    w.u64(info.size);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace hm
