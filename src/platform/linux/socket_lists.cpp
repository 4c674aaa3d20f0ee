#include "platform/linux/socket_lists.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/text.hpp"

namespace hm {

namespace {

// The kernel hands a socket list out one buffer (a page or more) per read and stops a read
// short of it only where the list ends or where the next line would not fit, and its lines are
// far shorter than 512 bytes. So a read this much shorter than a page has reached the end:
// asking again would only walk every bucket of the socket hash once more, and on a quiet
// machine that walk is most of what a reading costs. A regular file ends at any short read.
constexpr std::size_t LIST_END_READ = 4096 - 512;
// Every read asks for at least this much, so a short read is never one of our making.
constexpr std::size_t LIST_READ_CHUNK = 64 * 1024;

// The whole list at `path` into `buffer` (kept from reading to reading, so it is allocated
// once); none when it cannot be read.
std::optional<std::string_view> read_list_text(const std::filesystem::path& path, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t used = 0;
  for (;;) {
    if (buffer.size() - used < LIST_READ_CHUNK) buffer.resize(std::max(buffer.size() * 2, used + LIST_READ_CHUNK));
    ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    used += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < LIST_END_READ) break;
  }
  ::close(fd);
  return std::string_view(buffer.data(), used);
}

// "0100007F:0277" or the 32-digit IPv6 form. The kernel prints each 32-bit word of the
// address as a number in host order, so the word's memory bytes are the network-order bytes.
bool parse_endpoint(std::string_view text, bool v6, std::array<std::uint8_t, 16>& addr, std::uint16_t& port) {
  std::size_t digits = v6 ? 32 : 8;
  if (text.size() != digits + 5 || text[digits] != ':') return false;
  for (std::size_t word = 0; word < digits / 8; ++word) {
    const std::optional<std::uint64_t> value = parse_whole_number(text.substr(word * 8, 8), 16);
    if (!value) return false;
    const auto word32 = static_cast<std::uint32_t>(*value);
    std::memcpy(addr.data() + word * 4, &word32, 4);
  }
  const std::optional<std::uint64_t> p = parse_whole_number(text.substr(digits + 1), 16);
  if (!p || *p > 0xffff) return false;
  port = static_cast<std::uint16_t>(*p);
  return true;
}

// Splits off the next field separated by spaces.
std::string_view next_field(std::string_view& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  std::size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

}  // namespace

void parse_socket_list(std::string_view text, bool v6, std::vector<KernelSocket>& sockets) {
  sockets.clear();
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::string_view fields[10];
    for (auto& f : fields) f = next_field(line);
    KernelSocket s;
    if (fields[0].empty() || fields[0].back() != ':') continue;
    if (!parse_endpoint(fields[1], v6, s.local, s.local_port)) continue;
    if (!parse_endpoint(fields[2], v6, s.remote, s.remote_port)) continue;
    const std::optional<std::uint64_t> state = parse_whole_number(fields[3], 16);
    const std::optional<std::uint64_t> inode = parse_whole_number(fields[9]);
    if (!state || *state > 0xff || !inode) continue;
    s.state = static_cast<std::uint8_t>(*state);
    s.inode = *inode;
    sockets.push_back(s);
  }
}

ProcSocketLists::ProcSocketLists(std::filesystem::path net_dir) : net_dir_(std::move(net_dir)) {}

void ProcSocketLists::read(SocketListSet& lists, std::array<bool, 4>& readable) {
  for (SocketList list : ALL_SOCKET_LISTS) {
    const auto index = static_cast<std::size_t>(list);
    readable[index] = read_list(list, lists[index]);
    if (!readable[index]) lists[index].clear();
  }
}

bool ProcSocketLists::read_list(SocketList list, std::vector<KernelSocket>& sockets) {
  static constexpr const char* kFiles[] = {"tcp", "tcp6", "udp", "udp6"};
  const auto index = static_cast<std::size_t>(list);
  Text& last = texts_[index];
  const std::optional<std::string_view> text = read_list_text(net_dir_ / kFiles[index], read_buffer_);
  if (!text) {
    last.text.reset();
    return false;
  }
  // A list whose text is byte for byte the last reading's has the same sockets.
  if (!last.text || *text != *last.text) {
    if (last.text)
      last.text->assign(*text);
    else
      last.text.emplace(*text);
    parse_socket_list(*last.text, is_v6_list(list), last.sockets);
  }
  sockets = last.sockets;
  return true;
}

}  // namespace hm
