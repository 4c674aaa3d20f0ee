/*
 * Works out whether a file is signed and by whom, and stamps the result with the file's
 * modification time and size so a cached result can be checked against the file with `has_stamp`.
 * `verify_signature` first checks that the path names a regular file, then asks for trust. It asks
 * for the publisher name only when the file is trusted. An empty path, or one holding a NUL, names
 * nothing.
 */
#include "signer/signature_check.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/path_match.hpp"
#include "core/utf16.hpp"

namespace hm {

namespace {

// A path holding a NUL byte would reach the system as a shorter path naming another file, so
// it names nothing.
std::optional<std::filesystem::path> usable_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  return std::filesystem::path(std::string(path));
}

std::string_view publisher_failure_text(PublisherFailure failure) {
  switch (failure) {
    case PublisherFailure::QueryObject: return "CryptQueryObject failed";
    case PublisherFailure::SignerInfoSizeZero: return "CryptMsgGetParam size 0";
    case PublisherFailure::SignerInfoRead: return "CryptMsgGetParam failed";
    case PublisherFailure::SignerInfoShort: return "short signer info";
    case PublisherFailure::CertificateNotFound: return "certificate not found in store";
  }
  std::unreachable();
}

SignerStatus trusted_file_status(std::string_view path, const SignatureVerifier& verifier) {
  auto name = verifier.publisher_name(path);
  if (!name) return SignerStatus::error(std::string(publisher_failure_text(name.error())));
  // A trusted file whose publisher name is empty is reported under a fixed placeholder name.
  if (name->empty()) return SignerStatus::signed_by("Unknown Publisher");
  return SignerStatus::signed_by(utf16_to_utf8(*name));
}

SignerStatus signature_status(std::string_view path, const SignatureVerifier& verifier) {
  if (!names_regular_file(path)) return SignerStatus::error("not a file");
  switch (verifier.verify_trust(path)) {
    case trust_code::ok: return trusted_file_status(path, verifier);
    case trust_code::no_signature:
    case trust_code::subject_form_unknown:
    // These three codes are reported as unsigned. Every other code except ok is reported as
    // invalid.
    case trust_code::invalid_message_type: return SignerStatus::unsigned_file();
    default: return SignerStatus::invalid();
  }
}

}  // namespace

std::optional<FileStamp> file_stamp(std::string_view path) {
  const auto fs_path = usable_path(path);
  if (!fs_path) return std::nullopt;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(*fs_path, ec);
  if (ec) return std::nullopt;
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written)).time_since_epoch().count();
  // file_size fails for a folder or a device: those have no length of their own.
  const std::uintmax_t size = std::filesystem::file_size(*fs_path, ec);
  // A time before the epoch is clamped to 0. A failed size read gives size 0 but keeps the time.
  return FileStamp{seconds < 0 ? 0 : static_cast<std::int64_t>(seconds), ec ? 0 : static_cast<std::uint64_t>(size)};
}

bool names_regular_file(std::string_view path) {
  const auto fs_path = usable_path(path);
  std::error_code ec;
  return fs_path && std::filesystem::is_regular_file(*fs_path, ec);
}

bool has_stamp(const SignerInfo& info, FileStamp stamp) { return info.mtime == stamp.mtime && info.size == stamp.size; }

// Keys use the comparable form of the path, so paths that compare equal share one cache entry.
std::string signer_cache_key(std::string_view path) { return comparable_path(path); }

SignerInfo verify_signature(std::string_view path, const SignatureVerifier& verifier) {
  // A file that cannot be stamped gets a default FileStamp, so later `has_stamp` checks compare
  // against those defaults.
  const FileStamp stamp = file_stamp(path).value_or(FileStamp{});
  return SignerInfo{signature_status(path, verifier), stamp.mtime, stamp.size};
}

}  // namespace hm
