/*
 * Defines the built-in threat-list table, maps each list to files under the data folder's "feeds"
 * folder, and downloads one list. fetch_feed works out the paths through feed_paths and
 * feed_file_stem, creates the folder, and sends a GET request. It then replaces the list file and
 * then the meta file, each through write_file_atomic. It sets the source's fetch time only when
 * every step has succeeded.
 */
#include "feeds/threat_lists.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace hm {

namespace {

bool is_stem_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The host is joined as it stands, so a host carrying a port keeps it in the URL.
std::string https_url(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

}  // namespace

// Only the FireHOL list starts switched off (the fifth field).
std::vector<FeedSource> builtin_feeds(const FeedHosts& hosts) {
  return {
      {"Spamhaus ASN-DROP", https_url(hosts.spamhaus, "/drop/asndrop.json"), std::nullopt, FeedKind::AsnList, true},
      {"Spamhaus DROP v4", https_url(hosts.spamhaus, "/drop/drop_v4.json"), std::nullopt, FeedKind::RangeList, true},
      {"Spamhaus DROP v6", https_url(hosts.spamhaus, "/drop/drop_v6.json"), std::nullopt, FeedKind::RangeList, true},
      {"FireHOL level1", https_url(hosts.firehol, "/firehol/blocklist-ipsets/master/firehol_level1.netset"),
       std::nullopt, FeedKind::RangeList, false},
  };
}

std::string feed_file_stem(std::string_view name) {
  std::string stem;
  stem.reserve(name.size());
  // "Spamhaus DROP v4" gives "spamhaus-drop-v4"; "Café" gives "caf-", since the lead byte C3
  // becomes "-" and the continuation byte A9 is skipped.
  for (char c : name) {
    // The bytes after the first of a multi-byte character add nothing: one "-" per character.
    if (is_utf8_continuation(c)) continue;
    if (!is_stem_char(c)) {
      stem += '-';
    } else {
      stem += ascii_lower(c);
    }
  }
  return stem;
}

FeedPaths feed_paths(const std::filesystem::path& data_dir, const FeedSource& source) {
  std::string stem = feed_file_stem(source.name);
  // The FireHOL URL ends in ".netset", so it is stored as "firehol-level1.netset". The Spamhaus
  // lists, and every AsnList, get ".json".
  bool netset = source.kind == FeedKind::RangeList && source.url.ends_with(".netset");
  FeedPaths paths;
  paths.folder = data_dir / "feeds";
  paths.list_file = paths.folder / (stem + (netset ? ".netset" : ".json"));
  paths.meta_file = paths.folder / (stem + ".meta.json");
  return paths;
}

std::string feed_meta_json(const FeedMeta& meta) {
  JsonWriter json(JsonWriter::Style::Pretty);
  json.begin_object();
  json.key("fetched_at");
  json.string(format_rfc3339(meta.fetched_at));
  json.key("etag");
  // The "etag" key is always written and holds null when the server sent none.
  if (meta.etag) {
    json.string(*meta.etag);
  } else {
    json.null();
  }
  json.key("bytes");
  json.u64(meta.bytes);
  json.end_object();
  return json.take();
}

std::expected<void, std::string> fetch_feed(const HttpsClient& client, const std::filesystem::path& data_dir,
                                            FeedSource& source, const UtcClock& clock) {
  FeedPaths paths = feed_paths(data_dir, source);

  // Creates the parent folder of the list file, which is paths.folder.
  if (std::error_code error = create_private_folders(paths.list_file.parent_path()))
    return std::unexpected("cannot create " + paths.folder.string() + ": " + error.message());

  auto response = client.get(source.url, {{"User-Agent", std::string(FEED_USER_AGENT)}});
  if (!response) return std::unexpected(std::move(response.error()));
  // Any status below 400 counts as success here, and its body is stored.
  if (response->status >= 400) return std::unexpected("HTTP status " + std::to_string(response->status));

  std::optional<std::string> etag = find_header(*response, "etag");

  // The list is written before the meta, so a failed meta write leaves the new list beside the old
  // meta.
  if (auto written = write_file_atomic(paths.list_file, response->body); !written) return written;

  // The time is taken after the list is on disk, not when the request began.
  UtcTime fetched_at = clock();
  FeedMeta meta{fetched_at, std::move(etag), response->body.size()};
  if (auto written = write_file_atomic(paths.meta_file, feed_meta_json(meta)); !written) return written;

  // Reached only after both writes have succeeded, so a failure leaves the earlier fetch time in
  // place.
  source.fetched_at = fetched_at;
  return {};
}

}  // namespace hm
