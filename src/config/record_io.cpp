/*
 * Writes keyed JSON values through a JsonWriter, and saves a whole state file. Each write helper
 * emits its key and then its value, so it must be called while an object is open. An absent
 * optional becomes null, and a timestamp becomes an RFC 3339 string. save_state_file creates the
 * parent folders first and then hands the text to the atomic file write.
 */
#include "config/record_io.hpp"

#include <system_error>

#include "platform/files.hpp"

namespace hm {

void write_string_list(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_u32_list(JsonWriter& w, std::string_view key, const std::vector<std::uint32_t>& list) {
  w.key(key);
  w.begin_array();
  for (auto v : list) w.u64(v);
  w.end_array();
}

void write_string_set(JsonWriter& w, std::string_view key, const std::set<std::string>& set) {
  w.key(key);
  w.begin_array();
  // A std::set iterates in sorted order, so the array comes out sorted and holds no repeats.
  for (const auto& s : set) w.string(s);
  w.end_array();
}

void write_optional_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value)
    w.string(*value);
  else
    w.null();
}

void write_timestamp(JsonWriter& w, std::string_view key, const UtcTime& value) {
  w.key(key);
  w.string(format_rfc3339(value));
}

void write_optional_timestamp(JsonWriter& w, std::string_view key, const std::optional<UtcTime>& value) {
  w.key(key);
  if (value)
    w.string(format_rfc3339(*value));
  else
    w.null();
}

std::expected<void, std::string> save_state_file(const std::filesystem::path& path, std::string_view text) {
  // A bare file name has no parent, so no folder is made and the relative path resolves against
  // the current folder.
  if (path.has_parent_path()) {
    if (std::error_code ec = create_private_folders(path.parent_path()))
      return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  return write_file_atomic(path, text);
}

}  // namespace hm
