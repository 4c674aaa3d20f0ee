#include "platform/linux/proc_process_info.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/files.hpp"
#include "core/utf8.hpp"

namespace hm {

namespace {
// A process's stat line is a few hundred bytes.
constexpr std::size_t kStatFileMaxBytes = 64 << 10;
// Far above any path the system can open.
constexpr std::size_t kLinkMaxBytes = 1 << 20;

// The link's target read in full, the buffer grown until it holds it; errno tells a failure.
std::optional<std::string> read_link(const std::filesystem::path& link) {
  for (std::size_t size = 4096; size <= kLinkMaxBytes; size *= 2) {
    std::string target(size, '\0');
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < size) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
  }
  errno = ENAMETOOLONG;
  return std::nullopt;
}

// The path of the mapping of the file `exe` links to, from the process's memory map. The exe
// link gives no path of a page or more, while the map shows it whole (with a line feed written
// as "\012").
std::optional<std::string> mapped_exe_path(const std::filesystem::path& process_dir) {
  struct stat exe {};
  if (::stat((process_dir / "exe").c_str(), &exe) != 0) return std::nullopt;
  std::ifstream maps(process_dir / "maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "start-end perms offset major:minor inode   path"
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode) || inode != exe.st_ino) continue;
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(device.c_str(), "%x:%x", &major_number, &minor_number) != 2 ||
        major_number != major(exe.st_dev) || minor_number != minor(exe.st_dev))
      continue;
    std::string written;
    std::getline(fields >> std::ws, written);
    if (written.empty() || written.front() != '/') continue;
    std::string path;
    path.reserve(written.size());
    for (std::size_t at = 0; at < written.size(); ++at) {
      const bool line_feed = written.compare(at, 4, "\\012") == 0;
      path.push_back(line_feed ? '\n' : written[at]);
      if (line_feed) at += 3;
    }
    return path;
  }
  return std::nullopt;
}
}  // namespace

ProcProcessInfo::ProcProcessInfo(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

std::expected<std::string, ImagePathError> ProcProcessInfo::image_path(std::uint32_t pid) {
  const std::filesystem::path process_dir = proc_root_ / std::to_string(pid);
  std::optional<std::string> target = read_link(process_dir / "exe");
  if (!target) {
    // Gone, or another user's: the process cannot be looked at. Any other failure leaves a
    // process whose path is there but not readable through the link.
    if (errno == ENOENT || errno == ESRCH || errno == EACCES || errno == EPERM)
      return std::unexpected(ImagePathError::NoProcess);
    target = mapped_exe_path(process_dir);
  }
  if (!target || target->empty()) return std::unexpected(ImagePathError::Unreadable);
  return utf8_lossy(*target);
}

std::optional<std::uint64_t> ProcProcessInfo::start_time(std::uint32_t pid) {
  auto text = read_file(proc_root_ / std::to_string(pid) / "stat", kStatFileMaxBytes);
  if (!text) return std::nullopt;
  // The command name in parentheses may itself hold spaces and parentheses: the fields
  // after it start behind the last ')'. Field 3 (the state) is the first of them.
  std::string_view rest(*text);
  std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
  for (int field = 3; field <= 22; ++field) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (field < 22) continue;
    if (value.empty()) return std::nullopt;
    std::uint64_t ticks = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      ticks = ticks * 10 + static_cast<unsigned>(c - '0');
    }
    return ticks;
  }
  return std::nullopt;
}

}  // namespace hm
