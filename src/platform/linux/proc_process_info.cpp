#include "platform/linux/proc_process_info.hpp"

#include <unistd.h>

#include <string_view>

#include "core/files.hpp"

namespace hm {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return length;
}

}  // namespace

std::string utf8_or_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

ProcProcessInfo::ProcProcessInfo(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

std::optional<std::string> ProcProcessInfo::image_path(std::uint32_t pid) {
  auto link = proc_root_ / std::to_string(pid) / "exe";
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return utf8_or_replacement(target);
}

std::optional<std::uint64_t> ProcProcessInfo::start_time(std::uint32_t pid) {
  auto text = read_file(proc_root_ / std::to_string(pid) / "stat");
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
