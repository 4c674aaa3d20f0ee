#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

namespace hm {

namespace {

constexpr std::string_view kTempMark = ".tmp-";

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process whose save of `target` the file `name` is the temporary file of
// ("<target>.tmp-<pid>-<n>"), if it is one.
std::optional<pid_t> temp_file_owner(std::string_view name, std::string_view target) {
  if (!name.starts_with(target) || !name.substr(target.size()).starts_with(kTempMark)) return std::nullopt;
  std::string_view rest = name.substr(target.size() + kTempMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash);
  if (!all_digits(pid_text) || !all_digits(rest.substr(dash + 1))) return std::nullopt;
  long long pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_has_ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the temporary files that saves of `path` left when their process was killed part-way.
// Those of running processes (a save under way elsewhere) and of this process stay.
void remove_stale_temp_files(const std::filesystem::path& path) {
  const std::string target = path.filename().string();
  if (target.empty()) return;
  const std::filesystem::path folder = path.parent_path();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    auto owner = temp_file_owner(entry->d_name, target);
    if (!owner || *owner == self || !process_has_ended(*owner)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected("cannot read " + path.string() + ": " + std::string(why));
  };
  // Looked at before it is opened, so no device or FIFO is ever opened; O_NONBLOCK besides, so
  // a FIFO put in its place meanwhile does not wait for a writer (fstat then refuses it).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("cannot open " + path.string() + ": " + errno_text());
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + errno_text());
  FdCloser closer(fd);
  if (::fstat(fd, &st) != 0) return refuse(errno_text());
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return refuse(too_large);
  // The size is only a hint (files of /proc show 0, a file may grow while it is read): the
  // limit holds for what is read, with one byte more to see a file that went past it.
  const std::size_t limit = std::min(max_bytes, std::size_t{SIZE_MAX - 1}) + 1;
  std::string out(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(st.st_size) + 1, limit), '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) out.resize(std::min(std::max(out.size() * 2, std::size_t{4096}), limit));
    ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(errno_text());
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > max_bytes) return refuse(too_large);
  }
  out.resize(size);
  return out;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  remove_stale_temp_files(path);
  std::filesystem::path temp = path;
  temp += std::string(kTempMark) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("cannot create " + temp.string() + ": " + errno_text());
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  std::string error = ok ? std::string() : errno_text();
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno_text();
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno_text();
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + error);
  }
  return {};
}

std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + errno_text());
  std::string record(line);
  record += '\n';
  bool ok = write_all(fd, record);
  std::string error = ok ? std::string() : errno_text();
  ::close(fd);
  if (!ok) return std::unexpected("cannot write " + path.string() + ": " + error);
  return {};
}

}  // namespace hm
