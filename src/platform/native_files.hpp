#pragma once
// The system calls behind platform/files: reading a regular file within a size limit, replacing a
// file whole, appending, and removing what saves killed part-way left behind. Faults carry the
// system's own message; the texts around it are platform/files' business.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hm {

struct NativeFileFault {
  enum class Kind : std::uint8_t {
    CannotOpen,      // the path cannot be opened (missing, no access, ...)
    NotRegularFile,  // a folder, FIFO, pipe or device: refused without reading or waiting
    TooLarge,        // more bytes than the limit, by its size or by what was read
    CannotRead,      // opened, then a read failed
    CannotCreate,    // a new file cannot be made
    CannotWrite,     // writing, flushing to disk, closing or renaming failed
    ThroughLink,     // a write whose way a link bars: refused, nothing written (see below)
    NameTaken,       // the new file's name is there already: left alone, nothing written
    Abandoned,       // what filled a new file stopped before it was whole: nothing replaced
  };
  Kind kind;
  std::string message;  // the system's message; empty for NotRegularFile and TooLarge
};

// Reads a whole regular file (links followed) of at most `max_bytes` bytes. Anything else is
// refused without waiting for it or reading it whole.
std::expected<std::string, NativeFileFault> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes);

// Writes never follow a link where the system lets the program run with more rights than the
// user who keeps its folder (Windows, as administrator): a link (any reparse point: symbolic
// link, junction, mount point) at the file written, or at a folder between the program's own
// folder and that file, refuses the write with ThroughLink, and so does a file appended to that
// has another name too (a hard link). The folders from the program's own folder down are held
// while the file is written, so none can be swapped for a link after its check. A link that is
// the target of a replacement is replaced, not followed.

// What fills a new file piece by piece: it hands each piece to `write` (false: it was not
// written) and returns whether the file is whole.
using FileFiller = std::function<bool(const std::function<bool(std::string_view piece)>& write)>;

// Writes what `fill` gives to the new file `temp`, forces it to the disk and renames `temp` over
// `target`, so `target` is the old file or the new one whole at every moment. `temp` is made
// new: NameTaken when anything has that name already (left as it is). On failure `temp` is
// removed. CannotCreate: `temp` could not be made; ThroughLink; Abandoned: `fill` stopped; else
// CannotWrite.
std::expected<void, NativeFileFault> replace_file_through(const std::filesystem::path& temp,
                                                          const std::filesystem::path& target,
                                                          const FileFiller& fill);

// Appends `bytes` to the file, created when missing, in one write; with `force_to_disk`, they
// are on the disk when it returns. CannotOpen, ThroughLink or CannotWrite.
std::expected<void, NativeFileFault> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                                    bool force_to_disk = false);

// Removes the regular files of `folder` (links neither followed nor removed) whose name
// `doomed` accepts; names come in UTF-8. What cannot be listed or removed stays, quietly, and so
// does everything of a folder that writes may not pass through (above).
void remove_regular_files_where(const std::filesystem::path& folder,
                                const std::function<bool(std::string_view name)>& doomed);

// The id of this process, as the names of its temporary files carry it.
std::uint64_t current_process_id();

// True only when the process `pid` is known to have ended; a running process, and one that
// cannot be told, is not.
bool process_has_ended(std::uint64_t pid);

// What tells one version of a file from the next: a save replaces the file (a new identity),
// and a change in place moves its size or modification time.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since an epoch of the system's choosing
  auto operator<=>(const FileIdentity&) const = default;
};
// Nothing when the file cannot be looked at (missing, most often). Links are followed.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace hm
