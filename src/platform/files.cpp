/*
 * Turns the native file calls into errors worded as display text, and adds the rules that surround
 * them. read_file maps each NativeFileFault kind to a message that names the path.
 * write_file_atomic first sweeps away temporary files left by processes that have ended, then
 * tries fresh temporary names until one is new, and hands the fill to replace_file_through. Both
 * append functions go through append_bytes. A write refused because of a link goes to the report
 * set by report_refused_writes, once per path, with a per-thread flag so that a refused report
 * does not recurse.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "core/path_text.hpp"
#include "platform/native_files.hpp"

namespace hm {

namespace {

// Separates the target name from "<pid>-<n>". write_file_atomic builds names with it and
// temp_file_owner parses them, so the two must stay in step.
constexpr std::string_view kTempMark = ".tmp-";
// Process ids in temporary file names stay within 32 bits on every system the program runs on.
constexpr std::uint64_t kLargestProcessId = UINT32_MAX;

// Empty text is refused, so names such as "a.tmp--3" or "a.tmp-12-" never count as temporary
// files.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process whose save of `target` the file `name` is the temporary file of
// ("<target>.tmp-<pid>-<n>"), if it is one.
std::optional<std::uint64_t> temp_file_owner(std::string_view name, std::string_view target) {
  // With target "a.json", the name "a.json.tmp-812-4" passes. "a.jsonx.tmp-1-2" fails because the
  // mark must follow the target directly.
  if (!name.starts_with(target) || !name.substr(target.size()).starts_with(kTempMark)) return std::nullopt;
  std::string_view rest = name.substr(target.size() + kTempMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash);
  // find takes the first dash, so the pid part never holds one. The counter part must then be
  // plain digits too, so "a.json.tmp-12-3-4" is refused.
  if (!all_digits(pid_text) || !all_digits(rest.substr(dash + 1))) return std::nullopt;
  std::uint64_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // from_chars fails on values beyond 64 bits. A pid of 0, or one above kLargestProcessId, leaves
  // the name alone and never asks about such a process.
  if (ec != std::errc() || pid == 0 || pid > kLargestProcessId) return std::nullopt;
  return pid;
}

// Removes the temporary files that saves of `path` left when their process was killed part-way.
// Those of running processes (a save under way elsewhere) and of this process stay.
void remove_stale_temp_files(const std::filesystem::path& path) {
  // Only the file name is matched, because temporary files sit beside the target in its parent
  // folder.
  const std::string target = path_utf8(path.filename());
  // A path with an empty filename gives nothing to match against.
  if (target.empty()) return;
  const std::uint64_t self = current_process_id();
  remove_regular_files_where(path.parent_path(), [&](std::string_view name) {
    auto owner = temp_file_owner(name, target);
    // A file is removed only when all three hold: it parses as a temporary file of this target,
    // its pid is not this process (whose saves may be under way on other threads), and that
    // process has ended.
    return owner && *owner != self && process_has_ended(*owner);
  });
}

// Produces text such as "cannot open /x/a.json: <message>". Every error this file returns has this
// form.
std::string with_message(std::string_view what, const std::filesystem::path& path, std::string_view message) {
  return std::string(what) + " " + path_utf8(path) + ": " + std::string(message);
}

constexpr std::string_view kThroughLink = "a link stands in the way; not written through it";
constexpr std::string_view kNameTaken = "a file of that name is there already";
// The number of fresh temporary names tried in one save before it fails with kNameTaken.
constexpr int kTempNameTries = 64;

// A function-local static, so it exists before any caller touches it. It stays empty until
// report_refused_writes sets it.
std::function<void(std::string_view)>& refused_write_report() {
  static std::function<void(std::string_view)> report;
  return report;
}

// Each path is reported once: a log whose folder is a link is refused at every line. The report
// may itself be a write that a link refuses: that one goes unreported.
void report_refusal(const std::filesystem::path& path) {
  // Set for the length of one report on this thread. If the report writes to a refused path, the
  // nested call returns here instead of recursing.
  thread_local bool reporting = false;
  if (reporting || !refused_write_report()) return;
  static std::mutex mutex;
  static std::set<std::string> reported;
  const std::string text = path_utf8(path);
  {
    std::lock_guard lock(mutex);
    // insert returns false for a path already in the set, so every refusal after the first for a
    // path is dropped. The lock covers only the set; the report itself runs outside it.
    if (!reported.insert(text).second) return;
  }
  reporting = true;
  refused_write_report()("[files] not written through a link: " + text);
  reporting = false;
}

}  // namespace

// Replaces the report with no lock, which is why the header asks for it to be set before other
// threads write.
void report_refused_writes(std::function<void(std::string_view line)> report) {
  refused_write_report() = std::move(report);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto text = read_regular_file(path, max_bytes);
  if (text) return std::move(*text);
  using Kind = NativeFileFault::Kind;
  // Open faults read "cannot open" and the others "cannot read". TooLarge names the limit, for
  // example "larger than 67108864 bytes" with the default.
  switch (text.error().kind) {
    case Kind::CannotOpen: return std::unexpected(with_message("cannot open", path, text.error().message));
    case Kind::NotRegularFile: return std::unexpected(with_message("cannot read", path, "not a regular file"));
    case Kind::TooLarge:
      return std::unexpected(with_message("cannot read", path, "larger than " + std::to_string(max_bytes) + " bytes"));
    // Any other kind keeps the native message.
    default: return std::unexpected(with_message("cannot read", path, text.error().message));
  }
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // The whole text is one piece. The fill returns the writer's answer, so a failed write counts as
  // a file not made whole.
  return write_file_atomic(path, [bytes](const std::function<bool(std::string_view)>& write) { return write(bytes); });
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, const FileFiller& fill) {
  // Shared by every thread and call. Together with the process id it keeps each temporary name of
  // this process distinct, since fetch_add gives each try its own number.
  static std::atomic<unsigned> counter{0};
  // Runs before this save's temporary file exists, and the pid check spares files of this process,
  // so the sweep never removes the save's own file.
  remove_stale_temp_files(path);
  std::filesystem::path temp;
  std::expected<void, NativeFileFault> written;
  // A name that is there already (planted, or left by an earlier process of the same id) is
  // never written through or reused: the next number is tried.
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    temp = path;
    temp += path_from_utf8(std::string(kTempMark) + std::to_string(current_process_id()) + "-" +
                           std::to_string(counter.fetch_add(1)));
    written = replace_file_through(temp, path, fill);
    // Only NameTaken leads to another try; success and every other fault end the loop. After 64
    // taken names, `written` still holds NameTaken.
    if (written || written.error().kind != NativeFileFault::Kind::NameTaken) break;
  }
  if (written) return {};
  // Abandoned means the fill reported the file as not whole. The error is kFillStopped itself, so
  // callers can compare against it.
  if (written.error().kind == NativeFileFault::Kind::Abandoned) return std::unexpected(std::string(kFillStopped));
  if (written.error().kind == NativeFileFault::Kind::NameTaken)
    return std::unexpected(with_message("cannot create", temp, kNameTaken));
  if (written.error().kind == NativeFileFault::Kind::ThroughLink) {
    report_refusal(path);
    return std::unexpected(with_message("cannot write", path, kThroughLink));
  }
  if (written.error().kind == NativeFileFault::Kind::CannotCreate)
    return std::unexpected(with_message("cannot create", temp, written.error().message));
  return std::unexpected(with_message("cannot write", path, written.error().message));
}

// Recurses up to the first folder that exists, then creates folders downward, so each new level
// gets owner-only permissions while existing folders keep theirs.
std::error_code create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  // An empty path and an existing directory both succeed with no change. An error from
  // is_directory falls through to creation.
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  // The parent_path of a root is the root itself, and this check stops the recursion there.
  if (folder.has_parent_path() && folder.parent_path() != folder)
    if (auto parent = create_private_folders(folder.parent_path())) return parent;
  // When the folder exists by the time of the create, create_directory returns false with ec still
  // clear. That is returned as success, and permissions are not touched.
  if (!std::filesystem::create_directory(folder, ec)) return ec;
  // replace sets exactly full access for the owner and clears it for group and others: mode 0700
  // on POSIX.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  return ec;
}

namespace {

std::expected<void, std::string> append_bytes(const std::filesystem::path& path, std::string_view bytes,
                                              bool force_to_disk) {
  auto appended = append_to_file(path, bytes, force_to_disk);
  if (appended) return {};
  if (appended.error().kind == NativeFileFault::Kind::ThroughLink) {
    report_refusal(path);
    return std::unexpected(with_message("cannot write", path, kThroughLink));
  }
  // Any kind other than CannotOpen arose after the file was open, hence "cannot write".
  const bool opened = appended.error().kind != NativeFileFault::Kind::CannotOpen;
  return std::unexpected(with_message(opened ? "cannot write" : "cannot open", path, appended.error().message));
}

}  // namespace

std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line) {
  std::string record(line);
  // The line end is joined to the line first, so both go out in one append call.
  record += '\n';
  // force_to_disk is false here, unlike append_durably.
  return append_bytes(path, record, false);
}

std::expected<void, std::string> append_durably(const std::filesystem::path& path, std::string_view bytes) {
  return append_bytes(path, bytes, true);
}

}  // namespace hm
