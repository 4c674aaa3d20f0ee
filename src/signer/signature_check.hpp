#pragma once
// Who signed an executable: the check of one file and the facts that tell whether an earlier
// check still holds (the cache key of its path and the stamp of its metadata).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/learned_state.hpp"
#include "platform/signature_verifier.hpp"

namespace hm {

// A file's last-write time in whole seconds since 1970 (0 for earlier times) and its length in
// bytes (0 for anything but a regular file). Where a stamp is missing it counts as (0, 0).
struct FileStamp {
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// None when the metadata cannot be read (the path names nothing).
std::optional<FileStamp> file_stamp(std::string_view path);

// True when the path names an existing regular file, links followed.
bool names_regular_file(std::string_view path);

// True when `info` was taken of the file as it is at `stamp`.
bool has_stamp(const SignerInfo& info, FileStamp stamp);

// The path with every "/" turned into "\" and ASCII letters lower-cased, nothing else: so
// "C:/Tools/App.exe" and "c:\tools\app.exe" share one key.
std::string signer_cache_key(std::string_view path);

// The file's signature status with the stamp taken before the check. Blocks for as long as the
// trust provider takes; every failure is a status ("not a file" for anything but an existing
// regular file, or the step of reading the publisher that failed).
SignerInfo verify_signature(std::string_view path, const SignatureVerifier& verifier);

}  // namespace hm
