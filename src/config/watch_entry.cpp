/*
 * Reads and writes watch entries as JSON records, with the policy and the learning snapshot nested
 * inside them. Records are read through read_record with a field table, dispatching on the field
 * index, and the returned bitmask of present fields decides which timestamps the clock fills in.
 * The policy is an internally tagged enum. It is accepted either as an object with a "mode" key
 * placed anywhere or as an array led by the mode, and its other members are stashed until
 * policy_from can build the WatchPolicy. The writers emit the keys in table order, always as
 * objects.
 */
#include "config/watch_entry.hpp"

#include <limits>

#include "config/record_io.hpp"

namespace hm {

namespace {

// The order is load-bearing: read_watch_entry switches on the index, and bit i of read_record's
// result marks field i present, so created is bit 7 and updated is bit 8.
constexpr std::array<RecordField, 9> kWatchEntryFields = {{
    {"id", true},
    {"path", true},
    {"kind", false},
    {"label", false},
    {"policy", false},
    {"snapshot", false},
    {"auto_block_deviations", false},
    {"created", false},
    {"updated", false},
}};

// Indexes 0 to 6 match the cases in read_app_snapshot, where every index past 5 reads
// learning_until.
constexpr std::array<RecordField, 7> kSnapshotFields = {{
    {"taken_at", true},
    {"countries", false},
    {"asns", false},
    {"ports", false},
    {"remotes", false},
    {"connections_seen", false},
    {"learning_until", false},
}};

// This table is indexed by the Mode value (BlockAll 0, AllowOnly 1, Watch 2). Writing casts the
// mode to an index, and reading casts the found index back.
constexpr std::array<std::string_view, 3> kPolicyModeNames = {"BlockAll", "AllowOnly", "Watch"};
constexpr std::string_view kPolicyTag = "mode";
constexpr std::string_view kPolicyExpecting = "internally tagged enum WatchPolicy";

// The policy is tagged by its "mode" key, which may stand anywhere in the object, so the
// other members are taken in whole first and looked at once the mode is known.
JsonResult<std::vector<std::string>> strings_from(const JsonValue& v) {
  // A non-array value, or any non-string element, fails the whole list and names what was found.
  if (v.kind != JsonValue::Kind::Array) return std::unexpected(invalid_type_error(describe_found(v), "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v.items) {
    if (item.kind != JsonValue::Kind::String)
      return std::unexpected(invalid_type_error(describe_found(item), "a string"));
    out.push_back(item.text);
  }
  return out;
}

JsonResult<std::vector<std::uint32_t>> u32s_from(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Array) return std::unexpected(invalid_type_error(describe_found(v), "a sequence"));
  std::vector<std::uint32_t> out;
  for (const auto& item : v.items) {
    // Only an unsigned number up to 4294967295 fits. For example, 4294967296 or -1 gives a value
    // error, while a string element gives a type error.
    if (item.kind == JsonValue::Kind::Unsigned && item.unsigned_value <= 0xFFFFFFFFu) {
      out.push_back(static_cast<std::uint32_t>(item.unsigned_value));
    } else if (item.kind == JsonValue::Kind::Unsigned || item.kind == JsonValue::Kind::Signed ||
               item.kind == JsonValue::Kind::BigInteger) {
      return std::unexpected(invalid_value_error(describe_found(item), "u32"));
    } else {
      return std::unexpected(invalid_type_error(describe_found(item), "u32"));
    }
  }
  return out;
}

// The data keys of an AllowOnly policy; in an object every other key is skipped.
constexpr std::string_view kPolicyCountries = "countries";
constexpr std::string_view kPolicyAsns = "asns";

// The members besides the mode: an object's data keys, each with a reader left at its value
// (the value itself was skipped, so a key that the mode leaves unread is scanned without the
// nesting limit like any skipped key), or an array's other elements.
struct PolicyRest {
  bool from_array = false;
  // Only countries and asns are stored, each with a reader copied at the start of its value so
  // that policy_from can read it later.
  std::vector<std::pair<std::string, JsonReader>> members;
  std::vector<JsonValue> elements;
};

JsonResult<WatchPolicy> policy_from(WatchPolicy::Mode mode, const PolicyRest& rest) {
  WatchPolicy policy;
  policy.mode = mode;
  // Only AllowOnly carries data, which in the array form is countries and then asns; BlockAll and
  // Watch take none.
  const std::size_t data_fields = mode == WatchPolicy::Mode::AllowOnly ? 2 : 0;
  if (rest.from_array) {
    // For example, ["Watch", ["US"]] has 1 element where 0 are allowed, which is a length error
    // expecting "0 elements in sequence". ["AllowOnly", ["US"]] reads countries and leaves asns
    // empty.
    if (rest.elements.size() > data_fields) {
      const std::string expected = data_fields == 1 ? "1 element in sequence"
                                                    : std::to_string(data_fields) + " elements in sequence";
      return std::unexpected(invalid_length_error(rest.elements.size(), expected));
    }
    if (rest.elements.size() > 0) HM_JSON_ASSIGN(policy.countries, strings_from(rest.elements[0]));
    if (rest.elements.size() > 1) HM_JSON_ASSIGN(policy.asns, u32s_from(rest.elements[1]));
    return policy;
  }
  // In the object form, data keys given to BlockAll or Watch are ignored, not rejected.
  if (mode != WatchPolicy::Mode::AllowOnly) return policy;
  bool seen_countries = false, seen_asns = false;
  for (const auto& [key, at_value] : rest.members) {
    const bool countries = key == kPolicyCountries;
    // members holds only the two data keys, so any key other than countries is asns.
    bool& seen = countries ? seen_countries : seen_asns;
    if (seen) return std::unexpected(duplicate_field_error(key));
    seen = true;
    // Read at the depth where the value stands, so the lists nest no deeper than in any record.
    JsonReader reader = at_value;
    // The value is read as a generic tree and then converted by strings_from or u32s_from.
    auto value = reader.read_any();
    if (!value) return std::unexpected(value.error());
    if (countries)
      HM_JSON_ASSIGN(policy.countries, strings_from(*value));
    else
      HM_JSON_ASSIGN(policy.asns, u32s_from(*value));
  }
  return policy;
}

JsonResult<std::size_t> read_policy_mode(JsonReader& r) {
  auto name = r.read_string("variant identifier");
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < kPolicyModeNames.size(); ++i)
    if (kPolicyModeNames[i] == *name) return i;
  return std::unexpected(r.place(unknown_variant_error(*name, kPolicyModeNames)));
}

JsonResult<WatchPolicy> read_watch_policy(JsonReader& r) {
  std::optional<std::size_t> mode;
  PolicyRest rest;
  // In the array form the first element must be the mode name, and an empty array reports the mode
  // as missing.
  auto visit_seq = [&](JsonReader::SeqAccess& seq) -> JsonResult<void> {
    rest.from_array = true;
    auto first = seq.next();
    if (!first) return std::unexpected(first.error());
    if (!*first) return std::unexpected(missing_field_error(kPolicyTag));
    HM_JSON_ASSIGN(mode, read_policy_mode(r));
    for (;;) {
      auto more = seq.next();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto value = r.read_any();
      if (!value) return std::unexpected(value.error());
      rest.elements.push_back(std::move(*value));
    }
  };
  auto visit_map = [&](JsonReader::MapAccess& map) -> JsonResult<void> {
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == kPolicyTag) {
        if (mode) return std::unexpected(duplicate_field_error(kPolicyTag));
        HM_JSON_CHECK(map.value());
        HM_JSON_ASSIGN(mode, read_policy_mode(r));
        continue;
      }
      HM_JSON_CHECK(map.value());
      // Only the data keys are kept, as the place of their values: the mode may come later.
      if (**key == kPolicyCountries || **key == kPolicyAsns) rest.members.emplace_back(std::move(**key), r);
      HM_JSON_CHECK(r.skip_value());
    }
    if (!mode) return std::unexpected(missing_field_error(kPolicyTag));
    return {};
  };
  HM_JSON_CHECK(r.read_struct(kPolicyExpecting, visit_seq, visit_map));
  // The cast holds because read_policy_mode returns an index into kPolicyModeNames, and on success
  // each visitor has set the mode.
  return policy_from(static_cast<WatchPolicy::Mode>(*mode), rest);
}

void write_watch_policy(JsonWriter& w, const WatchPolicy& policy) {
  w.begin_object();
  w.key(kPolicyTag);
  w.string(kPolicyModeNames[static_cast<std::size_t>(policy.mode)]);
  // Lists held under any other mode are not written, so they are gone after the next load.
  if (policy.mode == WatchPolicy::Mode::AllowOnly) {
    write_string_list(w, "countries", policy.countries);
    write_u32_list(w, "asns", policy.asns);
  }
  w.end_object();
}

JsonResult<AppSnapshot> read_app_snapshot(JsonReader& r) {
  AppSnapshot s;
  auto present = read_record(r, "AppSnapshot", kSnapshotFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0: HM_JSON_ASSIGN(s.taken_at, in.read_timestamp()); break;
      case 1:
        // Reading into a std::set sorts the values and keeps one copy of any repeat.
        HM_JSON_ASSIGN(s.countries, read_collection<std::set<std::string>>(in, [](JsonReader& v) { return v.read_string(); }));
        break;
      case 2:
        HM_JSON_ASSIGN(s.asns, read_collection<std::set<std::uint32_t>>(in, [](JsonReader& v) { return v.read_u32(); }));
        break;
      case 3:
        HM_JSON_ASSIGN(s.ports, read_collection<std::set<std::uint16_t>>(in, [](JsonReader& v) { return v.read_u16(); }));
        break;
      case 4:
        HM_JSON_ASSIGN(s.remotes, read_collection<std::set<IpAddr>>(in, [](JsonReader& v) { return v.read_ip(); }));
        break;
      case 5: HM_JSON_ASSIGN(s.connections_seen, in.read_u64()); break;
      default: HM_JSON_ASSIGN(s.learning_until, read_optional_timestamp(in)); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return s;
}

void write_app_snapshot(JsonWriter& w, const AppSnapshot& s) {
  w.begin_object();
  write_timestamp(w, "taken_at", s.taken_at);
  write_string_set(w, "countries", s.countries);
  // write_u64_set widens the u32 and u16 values, emitting them in set order.
  write_u64_set(w, "asns", s.asns);
  write_u64_set(w, "ports", s.ports);
  w.key("remotes");
  w.begin_array();
  // Addresses are written as strings and read back through read_ip.
  for (const auto& ip : s.remotes) w.string(to_string(ip));
  w.end_array();
  w.key("connections_seen");
  w.u64(s.connections_seen);
  write_optional_timestamp(w, "learning_until", s.learning_until);
  w.end_object();
}

}  // namespace

void start_snapshot(WatchEntry& entry, UtcTime now) {
  AppSnapshot s;
  s.taken_at = now;
  // Learning lasts SNAPSHOT_LEARN_SECS, so a snapshot started at 12:00:00 learns until 12:10:00.
  s.learning_until = add_seconds(now, SNAPSHOT_LEARN_SECS);
  entry.snapshot = std::move(s);
}

std::uint64_t take_next_watch_id(std::uint64_t& watch_next_id) {
  // The returned id is never 0, because a counter of 0 first becomes 1.
  if (watch_next_id != std::numeric_limits<std::uint64_t>::max()) ++watch_next_id;
  return watch_next_id;
}

JsonResult<AppRuleKind> read_app_rule_kind(JsonReader& r) {
  // The enum index follows kAppRuleKindNames order: Exe is 0 and Folder is 1.
  auto index = r.read_unit_enum(kAppRuleKindNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<AppRuleKind>(*index);
}

void write_app_rule_kind(JsonWriter& w, std::string_view key, AppRuleKind kind) {
  w.key(key);
  w.string(kAppRuleKindNames[static_cast<std::size_t>(kind)]);
}

JsonResult<WatchEntry> read_watch_entry(JsonReader& r, const UtcClock& now) {
  WatchEntry e;
  auto present = read_record(r, "WatchEntry", kWatchEntryFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0: HM_JSON_ASSIGN(e.id, in.read_u64()); break;
      case 1: HM_JSON_ASSIGN(e.path, in.read_string()); break;
      case 2: HM_JSON_ASSIGN(e.kind, read_app_rule_kind(in)); break;
      case 3: HM_JSON_ASSIGN(e.label, read_optional_string(in)); break;
      case 4: HM_JSON_ASSIGN(e.policy, read_watch_policy(in)); break;
      case 5: HM_JSON_ASSIGN(e.snapshot, read_optional<AppSnapshot>(in, read_app_snapshot)); break;
      case 6: HM_JSON_ASSIGN(e.auto_block_deviations, in.read_bool()); break;
      case 7: HM_JSON_ASSIGN(e.created, in.read_timestamp()); break;
      default: HM_JSON_ASSIGN(e.updated, in.read_timestamp()); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  // When a file leaves created or updated out, a separate clock call fills in each one.
  if (!(*present >> 7 & 1)) e.created = now();
  if (!(*present >> 8 & 1)) e.updated = now();
  return e;
}

void write_watch_entry(JsonWriter& w, const WatchEntry& e) {
  w.begin_object();
  w.key("id");
  w.u64(e.id);
  w.key("path");
  w.string(e.path);
  write_app_rule_kind(w, "kind", e.kind);
  write_optional_string(w, "label", e.label);
  w.key("policy");
  write_watch_policy(w, e.policy);
  w.key("snapshot");
  // An entry with no snapshot is written as null, which read_optional turns back into an empty
  // value.
  if (e.snapshot)
    write_app_snapshot(w, *e.snapshot);
  else
    w.null();
  w.key("auto_block_deviations");
  w.boolean(e.auto_block_deviations);
  write_timestamp(w, "created", e.created);
  write_timestamp(w, "updated", e.updated);
  w.end_object();
}

}  // namespace hm
