/*
 * Wraps POSIX file calls for the program's native-file functions. They cover a bounded read of
 * regular files only, whole-file replacement through a temporary file and rename, appends with an
 * optional flush to disk, removal of chosen regular files in a folder, and process and file
 * identity queries. Failures come back as NativeFileFault with a kind and, when a system call
 * failed, the strerror text of errno. New files are created with mode 0600.
 */
#include "platform/native_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/bounded_read.hpp"

namespace hm {

namespace {

// Every file the program makes is its user's alone: the connection log is a browsing history.
constexpr mode_t NEW_FILE_MODE = 0600;

// Must be called right after the failing call, before anything else can change errno.
NativeFileFault fault(NativeFileFault::Kind kind) { return NativeFileFault{kind, std::strerror(errno)}; }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write is not an error: the loop sends the rest, e.g. 10 bytes written of 25 leaves
    // 15 for the next call.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, NativeFileFault> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  using Kind = NativeFileFault::Kind;
  const auto not_regular = [] { return std::unexpected(NativeFileFault{Kind::NotRegularFile, {}}); };
  const auto too_large = [] { return std::unexpected(NativeFileFault{Kind::TooLarge, {}}); };
  // Looked at before it is opened, so no device or FIFO is ever opened; O_NONBLOCK besides, so
  // a FIFO put in its place meanwhile does not wait for a writer (fstat then refuses it).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fault(Kind::CannotOpen));
  if (!S_ISREG(st.st_mode)) return not_regular();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fault(Kind::CannotOpen));
  FdCloser closer(fd);
  if (::fstat(fd, &st) != 0) return std::unexpected(fault(Kind::CannotRead));
  if (!S_ISREG(st.st_mode)) return not_regular();
  // The fstat size and max_bytes go to read_bounded. The lambda returns the count read (0 at end
  // of file) or nothing on an error, and retries on EINTR.
  auto bytes = read_bounded(static_cast<std::uint64_t>(st.st_size), max_bytes,
                            [fd](char* into, std::size_t room) -> std::optional<std::size_t> {
                              for (;;) {
                                const ssize_t n = ::read(fd, into, room);
                                if (n >= 0) return static_cast<std::size_t>(n);
                                if (errno != EINTR) return std::nullopt;
                              }
                            });
  if (bytes) return std::move(*bytes);
  if (bytes.error() == BoundedReadFailure::TooLarge) return too_large();
  return std::unexpected(fault(Kind::CannotRead));
}

std::expected<void, NativeFileFault> replace_file_through(const std::filesystem::path& temp,
                                                          const std::filesystem::path& target,
                                                          const FileFiller& fill) {
  using Kind = NativeFileFault::Kind;
  // O_EXCL makes an existing temp name fail instead of truncating it, and that case is reported as
  // NameTaken.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NEW_FILE_MODE);
  if (fd < 0 && errno == EEXIST) return std::unexpected(NativeFileFault{Kind::NameTaken, {}});
  if (fd < 0) return std::unexpected(fault(Kind::CannotCreate));
  bool write_failed = false;
  const bool whole = fill([&](std::string_view piece) {
    write_failed = !write_all(fd, piece);
    return !write_failed;
  });
  // A filler that returns false without a write failure has given up, so the partial temp file is
  // deleted and the target is left as it was.
  if (!whole && !write_failed) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(NativeFileFault{Kind::Abandoned, {}});
  }
  // fsync comes before rename so the contents reach the disk before the name points at them; the
  // first failure's text is kept.
  bool ok = whole && ::fsync(fd) == 0;
  std::string error = ok ? std::string() : std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  // rename replaces target in one step, so readers see either the old file or the new one.
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(NativeFileFault{Kind::CannotWrite, error});
  }
  return {};
}

std::expected<void, NativeFileFault> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                                    bool force_to_disk) {
  using Kind = NativeFileFault::Kind;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, NEW_FILE_MODE);
  if (fd < 0) return std::unexpected(fault(Kind::CannotOpen));
  // With O_APPEND, each write lands at the current end; fdatasync runs only when force_to_disk is
  // set.
  bool ok = write_all(fd, bytes) && (!force_to_disk || ::fdatasync(fd) == 0);
  std::string error = ok ? std::string() : std::strerror(errno);
  ::close(fd);
  if (!ok) return std::unexpected(NativeFileFault{Kind::CannotWrite, error});
  return {};
}

void remove_regular_files_where(const std::filesystem::path& folder,
                                const std::function<bool(std::string_view name)>& doomed) {
  // An empty folder path lists the current directory.
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    // The callback sees every name, "." and ".." included; only the regular files among the names
    // it picks are removed.
    if (!doomed(entry->d_name)) continue;
    // Looked at and removed relative to the folder that was listed, never through a link.
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool process_has_ended(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return false;  // names no single process
  // Signal 0 only tests for existence; EPERM means the process exists under another user, so only
  // ESRCH counts as ended.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Modification time in nanoseconds, e.g. 12 s and 5 ns give 12000000005.
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

}  // namespace hm
