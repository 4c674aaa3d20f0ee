#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace hm {

// The size limit of read_file for callers that name none: far above any file the program reads.
inline constexpr std::size_t READ_FILE_DEFAULT_MAX_BYTES = std::size_t{64} << 20;

// Reads a whole regular file (links followed) of at most `max_bytes` bytes; the error is the
// system's message. Anything else is refused without waiting or reading it whole: a FIFO, a
// device, a folder, a file larger than the limit. Each caller names a limit that suits its file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = READ_FILE_DEFAULT_MAX_BYTES);

// Replaces `path` whole: the bytes go to a temporary file "<name>.tmp-<pid>-<n>" in the same
// folder, which is then renamed over the old file, so a crash or a full disk never leaves half a
// file behind. The temporary file is always a new one: a name that is there already is passed
// over for the next number, never written through. The temporary files of earlier saves of the same file whose process has ended
// (killed part-way) are removed first.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same for a file made piece by piece (a file too large to be held whole first): `fill` hands
// each piece to the writer it is given and returns whether the file is whole; when it is not,
// nothing is replaced and the error is kFillStopped.
inline constexpr std::string_view kFillStopped = "the new file was not made whole";
std::expected<void, std::string> write_file_atomic(
    const std::filesystem::path& path,
    const std::function<bool(const std::function<bool(std::string_view piece)>& write)>& fill);

// Makes `folder` and its missing parents, each new one for its owner alone (the others may not
// even list it, where the system has such permissions): the data folder's logs are a browsing
// history. A folder that is there already is left as it is.
std::error_code create_private_folders(const std::filesystem::path& folder);

// Appends `line` and a line end to a log file: opened, written and closed for each line,
// created when missing.
std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line);

// Appends `bytes` to `path` (created when missing) in one write and forces them to the disk
// before it returns, so what a kill leaves is the file before or after them (or a part of them
// at its end, which a reader must recognise).
std::expected<void, std::string> append_durably(const std::filesystem::path& path, std::string_view bytes);

// Neither writer follows a link where the system would let it write through one with more
// rights than the folder's keeper has (platform/native_files.hpp): such a write is refused, and
// `report` is told the line "[files] not written through a link: {path}", once for each path.
// Set once at start, before other threads write; a refusal met while reporting one is not
// reported.
void report_refused_writes(std::function<void(std::string_view line)> report);

}  // namespace hm
