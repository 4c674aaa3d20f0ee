#include "platform/linux/proc_process_info.hpp"

#include <unistd.h>

#include <string_view>

#include "core/files.hpp"
#include "core/utf8.hpp"

namespace hm {

namespace {
// A process's stat line is a few hundred bytes.
constexpr std::size_t kStatFileMaxBytes = 64 << 10;
}  // namespace

ProcProcessInfo::ProcProcessInfo(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

std::optional<std::string> ProcProcessInfo::image_path(std::uint32_t pid) {
  auto link = proc_root_ / std::to_string(pid) / "exe";
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return utf8_lossy(target);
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
