#pragma once
// The public threat lists: the built-in table, where each list is stored in the data folder,
// and the download of one list. The stored lists are kept for the user; nothing here reads them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utc_time.hpp"
#include "platform/https_client.hpp"

namespace hm {

// Only decides the file extension of the stored list.
enum class FeedKind { AsnList, RangeList };

struct FeedSource {
  std::string name;
  std::string url;
  std::optional<UtcTime> fetched_at;  // set by a successful fetch_feed
  FeedKind kind = FeedKind::RangeList;
  bool enabled = false;
};

// The record stored beside each downloaded list.
struct FeedMeta {
  UtcTime fetched_at;
  std::optional<std::string> etag;
  std::uint64_t bytes = 0;
};

inline constexpr std::string_view SPAMHAUS_HOST = "www.spamhaus.org";
inline constexpr std::string_view FIREHOL_HOST = "raw.githubusercontent.com";
inline constexpr std::string_view FEED_USER_AGENT = "harrowmark/0.1";

// Where the built-in lists are served from: the three Spamhaus lists share one host, the
// FireHOL list has its own. A host may carry a port.
struct FeedHosts {
  std::string spamhaus{SPAMHAUS_HOST};
  std::string firehol{FIREHOL_HOST};
};

// A new copy of the four built-in lists, none fetched yet.
std::vector<FeedSource> builtin_feeds(const FeedHosts& hosts = {});

// The name with ASCII letters lowered and every other character except digits, "-" and "_"
// (non-ASCII characters included) turned into one "-".
std::string feed_file_stem(std::string_view name);

struct FeedPaths {
  std::filesystem::path folder;     // "feeds" in the data folder
  std::filesystem::path list_file;  // "{stem}.netset" or "{stem}.json"
  std::filesystem::path meta_file;  // "{stem}.meta.json"
};
FeedPaths feed_paths(const std::filesystem::path& data_dir, const FeedSource& source);

// The meta record as pretty JSON: "fetched_at", "etag", "bytes".
std::string feed_meta_json(const FeedMeta& meta);

// Downloads one list into the data folder's "feeds" folder and records when. The list file
// and the meta file are each replaced whole, so downloads of one list that overlap (the
// scheduler and the window's button) leave one download's bytes, never a mixture. On
// success `source.fetched_at` is the download time; on failure the error text says why and
// the files of the previous download stay (the meta file may be the old one when only its
// write failed).
std::expected<void, std::string> fetch_feed(const HttpsClient& client, const std::filesystem::path& data_dir,
                                            FeedSource& source, const UtcClock& clock = system_utc_clock());

}  // namespace hm
