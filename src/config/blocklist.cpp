/*
 * Reads and writes the rule-set JSON. Each record reader gives read_record a table of field names,
 * each with a required flag, and a callback. The callback gets the index of the matched field in
 * that table and reads that one value into a local struct. The reader then returns the filled
 * struct or the error read_record reports. parse_blocklist runs the top-level reader over a whole
 * document and passes the clock down to the watch entries. blocklist_to_json writes the same keys
 * back in table order, and save_blocklist stores that text.
 */
#include "config/blocklist.hpp"

#include <array>

#include "config/record_io.hpp"

namespace hm {

namespace {

// Every top-level key is optional. A file that leaves one out keeps the default-constructed
// member, an empty list or a watch_next_id of 0, and that is what lets the writer drop some empty
// lists.
constexpr std::array<RecordField, 8> kBlocklistFields = {{
    {"countries", false},
    {"app_rules", false},
    {"asns", false},
    {"feeds", false},
    {"blocked_apps", false},
    {"allowed_apps", false},
    {"watch", false},
    {"watch_next_id", false},
}};
// An application rule needs its path and its countries; a missing kind stays AppRuleKind::Exe.
constexpr std::array<RecordField, 3> kAppRuleFields = {{{"exe_path", true}, {"countries", true}, {"kind", false}}};
// Only exe_path is required here; absent exception lists stay empty and kind stays Exe.
constexpr std::array<RecordField, 4> kAppBlockFields = {
    {{"exe_path", true}, {"exceptions_cc", false}, {"exceptions_asn", false}, {"kind", false}}};
constexpr std::array<RecordField, 2> kFeedStateFields = {{{"name", true}, {"enabled", true}}};

// The case numbers are indexes into kAppRuleFields, so the switch must follow that table's order;
// the default branch takes the last field, kind.
JsonResult<AppRule> read_app_rule(JsonReader& r) {
  AppRule rule;
  auto present = read_record(r, "AppRule", kAppRuleFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0: HM_JSON_ASSIGN(rule.exe_path, in.read_string()); break;
      case 1: HM_JSON_ASSIGN(rule.countries, read_string_list(in)); break;
      default: HM_JSON_ASSIGN(rule.kind, read_app_rule_kind(in)); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return rule;
}

JsonResult<AppBlock> read_app_block(JsonReader& r) {
  AppBlock block;
  auto present = read_record(r, "AppBlock", kAppBlockFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0: HM_JSON_ASSIGN(block.exe_path, in.read_string()); break;
      case 1: HM_JSON_ASSIGN(block.exceptions_cc, read_string_list(in)); break;
      case 2: HM_JSON_ASSIGN(block.exceptions_asn, read_u32_list(in)); break;
      default: HM_JSON_ASSIGN(block.kind, read_app_rule_kind(in)); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return block;
}

// With only two fields, a plain if picks name at index 0 and enabled otherwise.
JsonResult<FeedState> read_feed_state(JsonReader& r) {
  FeedState feed;
  auto present = read_record(r, "FeedState", kFeedStateFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    if (i == 0)
      HM_JSON_ASSIGN(feed.name, in.read_string());
    else
      HM_JSON_ASSIGN(feed.enabled, in.read_bool());
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return feed;
}

// Indexes 0 to 6 follow kBlocklistFields, and the default branch is index 7, watch_next_id;
// reordering the table without the switch would read values into the wrong members.
JsonResult<Blocklist> read_blocklist(JsonReader& r, const UtcClock& now) {
  Blocklist b;
  auto present = read_record(r, "Blocklist", kBlocklistFields, [&](std::size_t i, JsonReader& in) -> JsonResult<void> {
    switch (i) {
      case 0: HM_JSON_ASSIGN(b.countries, read_string_list(in)); break;
      case 1: HM_JSON_ASSIGN(b.app_rules, read_collection<std::vector<AppRule>>(in, read_app_rule)); break;
      case 2: HM_JSON_ASSIGN(b.asns, read_u32_list(in)); break;
      case 3: HM_JSON_ASSIGN(b.feeds, read_collection<std::vector<FeedState>>(in, read_feed_state)); break;
      case 4: HM_JSON_ASSIGN(b.blocked_apps, read_collection<std::vector<AppBlock>>(in, read_app_block)); break;
      case 5: HM_JSON_ASSIGN(b.allowed_apps, read_string_list(in)); break;
      case 6:
        // Watch entries are the only records that need the clock. This adapter captures it by
        // reference and fits the one-argument reader that read_collection takes.
        HM_JSON_ASSIGN(b.watch, read_collection<std::vector<WatchEntry>>(
                                    in, [&](JsonReader& v) { return read_watch_entry(v, now); }));
        break;
      default: HM_JSON_ASSIGN(b.watch_next_id, in.read_u64()); break;
    }
    return {};
  });
  if (!present) return std::unexpected(present.error());
  return b;
}

}  // namespace

std::expected<Blocklist, JsonError> parse_blocklist(std::string_view text, const UtcClock& now) {
  return parse_json_document<Blocklist>(text, [&](JsonReader& r) { return read_blocklist(r, now); });
}

// Keys are written in kBlocklistFields order. app_rules, blocked_apps and watch are skipped when
// empty, which reads back as the same empty vectors because those keys are optional.
std::string blocklist_to_json(const Blocklist& b) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  write_string_list(w, "countries", b.countries);
  if (!b.app_rules.empty()) {
    w.key("app_rules");
    w.begin_array();
    // Each rule writes its kind, even the default Exe.
    for (const auto& rule : b.app_rules) {
      w.begin_object();
      w.key("exe_path");
      w.string(rule.exe_path);
      write_string_list(w, "countries", rule.countries);
      write_app_rule_kind(w, "kind", rule.kind);
      w.end_object();
    }
    w.end_array();
  }
  write_u32_list(w, "asns", b.asns);
  // feeds is written even when empty, as an empty array.
  w.key("feeds");
  w.begin_array();
  for (const auto& feed : b.feeds) {
    w.begin_object();
    w.key("name");
    w.string(feed.name);
    w.key("enabled");
    w.boolean(feed.enabled);
    w.end_object();
  }
  w.end_array();
  if (!b.blocked_apps.empty()) {
    w.key("blocked_apps");
    w.begin_array();
    for (const auto& block : b.blocked_apps) {
      w.begin_object();
      w.key("exe_path");
      w.string(block.exe_path);
      write_string_list(w, "exceptions_cc", block.exceptions_cc);
      write_u32_list(w, "exceptions_asn", block.exceptions_asn);
      write_app_rule_kind(w, "kind", block.kind);
      w.end_object();
    }
    w.end_array();
  }
  write_string_list(w, "allowed_apps", b.allowed_apps);
  if (!b.watch.empty()) {
    w.key("watch");
    w.begin_array();
    for (const auto& entry : b.watch) write_watch_entry(w, entry);
    w.end_array();
  }
  // watch_next_id is written even when watch is empty, so the next id keeps its value after every
  // entry is removed.
  w.key("watch_next_id");
  w.u64(b.watch_next_id);
  w.end_object();
  return w.take();
}

std::expected<void, std::string> save_blocklist(const std::filesystem::path& path, const Blocklist& blocklist) {
  return save_state_file(path, blocklist_to_json(blocklist));
}

}  // namespace hm
