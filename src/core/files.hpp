#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hm {

// Reads a whole file as bytes; the error is the system's message.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Replaces `path` whole: the bytes go to a temporary file in the same folder, which is then
// renamed over the old file, so a crash or a full disk never leaves half a file behind.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Appends `line` and a line end to a log file: opened, written and closed for each line,
// created when missing.
std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace hm
