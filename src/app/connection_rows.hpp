#pragma once
// The rows of the "Connections" tab: their order, the filters that narrow them, and the texts
// of their cells. Rows are pointers into the connection table, which outlives the frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/blocklist.hpp"
#include "core/utc_time.hpp"
#include "monitor/connection.hpp"

namespace hm {

using ConnectionTable = std::unordered_map<ConnKey, Connection>;

inline constexpr std::size_t ISP_CELL_MAX_BYTES = 24;

struct ConnectionFilter {
  std::optional<std::string> country{};  // two letters, compared ignoring ASCII case
  std::string_view search_text{};
  bool show_closing = false;
  std::optional<std::string> process{};  // executable path, compared ignoring ASCII case
};

// Every row of the table, newest first; rows of one time keep the table's iteration order.
std::vector<const Connection*> sort_connection_rows(const ConnectionTable& table);

// The rows that pass every filter, in the order given.
std::vector<const Connection*> filter_connection_rows(std::span<const Connection* const> rows,
                                                      const ConnectionFilter& filter);

// Distinct country codes of the rows.
std::size_t count_countries(const ConnectionTable& table);

// The visible rows and the process chip's label, worked out again only when the table (told
// by its view's serial) or the filter moves, so a frame between two changes costs nothing per row.
struct ConnectionRowsCache {
  struct FilterKey {
    std::optional<std::string> country;
    std::string search_text;
    bool show_closing = false;
    std::optional<std::string> process;
    bool operator==(const FilterKey&) const = default;
  };

  std::uint64_t rows_serial = 0;                // the table `visible` was made from
  std::optional<FilterKey> filter;              // the filter `visible` was made with
  std::vector<const Connection*> visible;
  std::uint64_t chip_serial = 0;                // the table `chip_label` was made from
  std::optional<std::string> chip_exe;          // the executable `chip_label` was made for
  std::optional<std::string> chip_label;
};

// The rows that pass `filter`, newest first, of the table with serial `serial` whose rows
// newest first are `newest_first`.
const std::vector<const Connection*>& visible_connection_rows(ConnectionRowsCache& cache, std::uint64_t serial,
                                                              std::span<const Connection* const> newest_first,
                                                              const ConnectionFilter& filter);

// `process_chip_label`, kept while neither the table nor the executable changes.
const std::optional<std::string>& cached_process_chip_label(ConnectionRowsCache& cache, std::uint64_t serial,
                                                            const ConnectionTable& table,
                                                            const std::string& exe_path);

// Drawn in the blocked colour: its country or its AS number is blocked.
bool connection_row_blocked(const Connection& row, const Blocklist& rules);

// The process chip's label for the focus executable: the process name of the first row of the
// table running it, else its file name; none when the path has no file name.
std::optional<std::string> process_chip_label(const ConnectionTable& table, std::string_view exe_path);

// Cell texts.
std::string remote_text(const IpAddr& addr, std::uint16_t port);  // IPv6 without brackets
std::string_view country_text(const std::optional<std::string>& country);  // "?" when none
std::string isp_cell_text(const std::optional<std::string>& org);
std::string_view tcp_state_text(const std::optional<std::uint32_t>& state);
std::string age_text(UtcTime first_seen, UtcTime now);

}  // namespace hm
