/*
 * Works out the rows of the Connections tab. A table's rows are sorted newest first, its countries
 * are counted, and rows are filtered by country, lower-cased search text, closing state and
 * executable. Cell texts are formatted here too. The two cached functions keep their last result
 * in a ConnectionRowsCache and redo the work only when the serial or the inputs differ, so callers
 * must pass the serial of the table whose rows they hand in.
 */
#include "app/connection_rows.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "app/display_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace hm {

namespace {

// These follow TCP_STATE_NAMES shifted by one: state 1 is "CLOSED", 8 "CLOSE_WAIT" and 11
// "TIME_WAIT".
constexpr std::uint32_t TCP_CLOSED = 1;
constexpr std::uint32_t TCP_CLOSE_WAIT = 8;
constexpr std::uint32_t TCP_TIME_WAIT = 11;

constexpr std::string_view TCP_STATE_NAMES[] = {"CLOSED",     "LISTEN",    "SYN_SENT", "SYN_RCVD",
                                                "ESTABLISHED", "FIN_WAIT1", "FIN_WAIT2", "CLOSE_WAIT",
                                                "CLOSING",     "LAST_ACK",  "TIME_WAIT", "DELETE_TCB"};

// A row without a state never counts as closing, so the closing filter never hides it.
bool closing_state(const std::optional<std::uint32_t>& state) {
  return state && (*state == TCP_CLOSED || *state == TCP_CLOSE_WAIT || *state == TCP_TIME_WAIT);
}

// The output is grown first and the new tail written in place, so what is already in `out` stays
// untouched.
void append_lower(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + text.size());
  std::transform(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                 [](char c) { return ascii_lower(c); });
}

// The address as text; IPv4 without a detour through the general formatter, since every row
// of every frame may be searched.
void append_address(std::string& out, const IpAddr& addr) {
  if (!addr.is_v4()) {
    append_lower(out, to_string(addr));
    return;
  }
  char buf[16];
  char* end = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *end++ = '.';
    end = std::to_chars(end, buf + sizeof buf, addr.bytes[i]).ptr;
  }
  out.append(buf, end);
}

// The searched text of a row, "{name} {address} {country} {org} {proto}" lower-cased, into
// `out` (reused across rows).
void search_haystack(const Connection& row, std::string& out) {
  // Single spaces join the fields, so a needle may match across two of them: "chrome 10" matches
  // name "chrome" followed by address 10.x.x.x. A missing country or org leaves two adjacent
  // spaces.
  out.clear();
  append_lower(out, row.process_name);
  out += ' ';
  append_address(out, row.remote_addr);
  out += ' ';
  if (row.country) append_lower(out, *row.country);
  out += ' ';
  if (row.org) append_lower(out, *row.org);
  out += ' ';
  append_lower(out, proto_label(row.proto));
}

// A path names a file unless it is empty, only a volume or root, or ends in "." or "..".
bool has_file_name(std::string_view path, std::string_view name) {
  // A name that differs from the path means a component was split off; an equal one counts only
  // when it has no separator or colon, so "C:" gives false and "app.exe" true.
  if (name != path) return true;
  return !path.empty() && path.find_first_of("\\/:") == std::string_view::npos && path != "." && path != "..";
}

}  // namespace

std::vector<const Connection*> sort_connection_rows(const ConnectionTable& table) {
  // Sorted with the times beside the pointers, so comparing reads no row.
  std::vector<std::pair<UtcTime, const Connection*>> timed;
  timed.reserve(table.size());
  for (const auto& [key, row] : table) timed.emplace_back(row.timestamp, &row);
  // The sort is stable and compares with `>`, so rows with equal timestamps keep the table's
  // iteration order.
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const Connection*> rows;
  rows.reserve(timed.size());
  for (const auto& [time, row] : timed) rows.push_back(row);
  return rows;
}

// Two-letter codes are counted in a bitmap, without hashing.
std::size_t count_countries(const ConnectionTable& table) {
  // There are 65536 flags, one per pair of bytes, and codes of any other length go to the set.
  // Comparison is exact, so "us" and "US" count twice.
  std::vector<bool> two_letter(1u << 16);
  std::unordered_set<std::string_view> others;
  std::size_t count = 0;
  for (const auto& [key, row] : table) {
    if (!row.country) continue;
    const std::string& code = *row.country;
    if (code.size() != 2) {
      others.insert(code);
      continue;
    }
    // The first byte is the high byte: "DE" is 0x44, 0x45, giving slot 0x4445.
    const auto slot = static_cast<std::size_t>(static_cast<unsigned char>(code[0])) << 8 | static_cast<unsigned char>(code[1]);
    if (!two_letter[slot]) {
      two_letter[slot] = true;
      ++count;
    }
  }
  return count + others.size();
}

std::vector<const Connection*> filter_connection_rows(std::span<const Connection* const> rows,
                                                      const ConnectionFilter& filter) {
  // The needle is lowered once and every haystack is lowered too, so search ignores ASCII case. An
  // empty needle builds no haystack.
  const std::string needle = ascii_lower(filter.search_text);
  std::string haystack;
  std::vector<const Connection*> out;
  for (const Connection* row : rows) {
    // A country filter rejects every row that has no country.
    if (filter.country && !(row->country && ascii_iequals(*row->country, *filter.country))) continue;
    if (!needle.empty()) {
      search_haystack(*row, haystack);
      if (haystack.find(needle) == std::string::npos) continue;
    }
    if (!filter.show_closing && closing_state(row->state)) continue;
    if (filter.process && !ascii_iequals(row->exe_path, *filter.process)) continue;
    out.push_back(row);
  }
  return out;
}

const std::vector<const Connection*>& visible_connection_rows(ConnectionRowsCache& cache, std::uint64_t serial,
                                                              std::span<const Connection* const> newest_first,
                                                              const ConnectionFilter& filter) {
  // The search text is copied because `filter.search_text` is only a view and may not outlive this
  // frame.
  ConnectionRowsCache::FilterKey key{filter.country, std::string(filter.search_text), filter.show_closing,
                                     filter.process};
  // `filter` starts empty, so the first call always filters, even when the serial happens to equal
  // the initial 0.
  if (cache.rows_serial != serial || cache.filter != key) {
    cache.visible = filter_connection_rows(newest_first, filter);
    cache.rows_serial = serial;
    cache.filter = std::move(key);
  }
  return cache.visible;
}

const std::optional<std::string>& cached_process_chip_label(ConnectionRowsCache& cache, std::uint64_t serial,
                                                            const ConnectionTable& table,
                                                            const std::string& exe_path) {
  // `chip_exe` starts empty, so the first call always works out the label.
  if (cache.chip_serial != serial || cache.chip_exe != exe_path) {
    cache.chip_label = process_chip_label(table, exe_path);
    cache.chip_serial = serial;
    cache.chip_exe = exe_path;
  }
  return cache.chip_label;
}

bool connection_row_blocked(const Connection& row, const Blocklist& rules) {
  // Both lists are searched linearly with exact comparison; a row with neither a country nor an AS
  // number is never blocked.
  if (row.country && std::ranges::find(rules.countries, *row.country) != rules.countries.end()) return true;
  return row.asn && std::ranges::find(rules.asns, *row.asn) != rules.asns.end();
}

std::optional<std::string> process_chip_label(const ConnectionTable& table, std::string_view exe_path) {
  // The first matching row in the unordered table's iteration order supplies the name.
  for (const auto& [key, row] : table)
    if (ascii_iequals(row.exe_path, exe_path)) return row.process_name;
  const std::string name = process_name_of(exe_path);
  if (!has_file_name(exe_path, name)) return std::nullopt;
  return utf8_lossy(name);
}

std::string remote_text(const IpAddr& addr, std::uint16_t port) { return fmt::format("{}:{}", to_string(addr), port); }

std::string_view country_text(const std::optional<std::string>& country) {
  return country ? std::string_view(*country) : std::string_view("?");
}

std::string isp_cell_text(const std::optional<std::string>& org) {
  if (!org) return {};
  // An org of at most 24 bytes is shown whole.
  if (org->size() <= ISP_CELL_MAX_BYTES) return *org;
  // Cut before the character that holds byte 24, never inside it.
  std::size_t cut = ISP_CELL_MAX_BYTES;
  while (cut > 0 && (static_cast<unsigned char>((*org)[cut]) & 0xC0) == 0x80) --cut;
  // For example, a 30-byte org whose byte 24 continues a two-byte character gives cut 23: 23
  // bytes, then the ellipsis.
  return org->substr(0, cut) + "…";
}

std::string_view tcp_state_text(const std::optional<std::uint32_t>& state) {
  if (!state) return {};
  // States 1 to 12 map to names, and 0 or anything above 12 gives "?".
  if (*state >= 1 && *state <= std::size(TCP_STATE_NAMES)) return TCP_STATE_NAMES[*state - 1];
  return "?";
}

std::string age_text(UtcTime first_seen, UtcTime now) {
  // A first-seen time later than `now` clamps to 0 and shows "0ms".
  return format_duration(static_cast<std::uint64_t>(std::max<std::int64_t>(0, millis_between(first_seen, now))));
}

}  // namespace hm
