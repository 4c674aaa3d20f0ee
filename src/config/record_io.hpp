#pragma once
// Small pieces shared by the record readers and writers of the JSON state files: lists, sorted
// sets, optional values and timestamps, and the whole-file save.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/utc_time.hpp"

// Assigns the value of a JsonResult expression, or returns its error from the enclosing
// function (which returns a JsonResult).
#define HM_JSON_ASSIGN(target, expr)                                       \
  do {                                                                     \
    auto hm_json_result_ = (expr);                                         \
    if (!hm_json_result_) return std::unexpected(std::move(hm_json_result_.error())); \
    target = std::move(*hm_json_result_);                                  \
  } while (0)

#define HM_JSON_CHECK(expr)                                                \
  do {                                                                     \
    auto hm_json_result_ = (expr);                                         \
    if (!hm_json_result_) return std::unexpected(std::move(hm_json_result_.error())); \
  } while (0)

namespace hm {

// Reads a JSON array, calling `read_one(reader)` at each element.
template <class ReadOne>
JsonResult<void> read_each(JsonReader& reader, ReadOne&& read_one) {
  return reader.read_seq("a sequence", [&](JsonReader::SeqAccess& seq) -> JsonResult<void> {
    for (;;) {
      auto more = seq.next();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto r = read_one(reader); !r) return r;
    }
  });
}

// Reads a list, or a sorted set when Out is a std::set (repeated values count once).
template <class Out, class ReadValue>
JsonResult<Out> read_collection(JsonReader& reader, ReadValue read_value) {
  Out out;
  auto r = read_each(reader, [&](JsonReader& in) -> JsonResult<void> {
    auto value = read_value(in);
    if (!value) return std::unexpected(value.error());
    if constexpr (requires { out.push_back(std::move(*value)); })
      out.push_back(std::move(*value));
    else
      out.insert(std::move(*value));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

inline JsonResult<std::vector<std::string>> read_string_list(JsonReader& r) {
  return read_collection<std::vector<std::string>>(r, [](JsonReader& in) { return in.read_string(); });
}
inline JsonResult<std::vector<std::uint32_t>> read_u32_list(JsonReader& r) {
  return read_collection<std::vector<std::uint32_t>>(r, [](JsonReader& in) { return in.read_u32(); });
}

// null, or the value read by `read_value`.
template <class T, class ReadValue>
JsonResult<std::optional<T>> read_optional(JsonReader& reader, ReadValue read_value) {
  auto is_null = reader.take_null();
  if (!is_null) return std::unexpected(is_null.error());
  if (*is_null) return std::optional<T>();
  auto value = read_value(reader);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

inline JsonResult<std::optional<std::string>> read_optional_string(JsonReader& r) {
  return read_optional<std::string>(r, [](JsonReader& in) { return in.read_string(); });
}
inline JsonResult<std::optional<UtcTime>> read_optional_timestamp(JsonReader& r) {
  return read_optional<UtcTime>(r, [](JsonReader& in) { return in.read_timestamp(); });
}

void write_string_list(JsonWriter& w, std::string_view key, const std::vector<std::string>& list);
void write_u32_list(JsonWriter& w, std::string_view key, const std::vector<std::uint32_t>& list);
void write_optional_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& value);
void write_timestamp(JsonWriter& w, std::string_view key, const UtcTime& value);
void write_optional_timestamp(JsonWriter& w, std::string_view key, const std::optional<UtcTime>& value);

template <class Set>
void write_u64_set(JsonWriter& w, std::string_view key, const Set& set) {
  w.key(key);
  w.begin_array();
  for (auto v : set) w.u64(v);
  w.end_array();
}
void write_string_set(JsonWriter& w, std::string_view key, const std::set<std::string>& set);

// Writes a state file whole: the folder (and any missing folder above it) is created first,
// then the text replaces the file through a temporary file in the same folder.
std::expected<void, std::string> save_state_file(const std::filesystem::path& path, std::string_view text);

}  // namespace hm
