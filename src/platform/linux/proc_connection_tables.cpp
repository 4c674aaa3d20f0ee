#include "platform/linux/proc_connection_tables.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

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
std::optional<std::string_view> read_list(const std::filesystem::path& path, std::vector<char>& buffer) {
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parse_hex(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 16) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) return false;
    value = value << 4 | static_cast<unsigned>(d);
  }
  out = value;
  return true;
}

bool parse_decimal(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  out = value;
  return true;
}

// "0100007F:0277" or the 32-digit IPv6 form. The kernel prints each 32-bit word of the
// address as a number in host order, so the word's memory bytes are the network-order bytes.
bool parse_endpoint(std::string_view text, bool v6, std::array<std::uint8_t, 16>& addr, std::uint16_t& port) {
  std::size_t digits = v6 ? 32 : 8;
  if (text.size() != digits + 5 || text[digits] != ':') return false;
  for (std::size_t word = 0; word < digits / 8; ++word) {
    std::uint64_t value;
    if (!parse_hex(text.substr(word * 8, 8), value)) return false;
    auto word32 = static_cast<std::uint32_t>(value);
    std::memcpy(addr.data() + word * 4, &word32, 4);
  }
  std::uint64_t p;
  if (!parse_hex(text.substr(digits + 1), p) || p > 0xffff) return false;
  port = static_cast<std::uint16_t>(p);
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

// Lines that do not parse (the header among them) are skipped.
void parse_socket_list(std::string_view text, bool v6, std::vector<ProcSocket>& sockets) {
  sockets.clear();
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::string_view fields[10];
    for (auto& f : fields) f = next_field(line);
    ProcSocket s;
    std::uint64_t state, inode;
    if (fields[0].empty() || fields[0].back() != ':') continue;
    if (!parse_endpoint(fields[1], v6, s.local, s.local_port)) continue;
    if (!parse_endpoint(fields[2], v6, s.remote, s.remote_port)) continue;
    if (!parse_hex(fields[3], state) || !parse_decimal(fields[9], inode)) continue;
    s.state = static_cast<unsigned>(state);
    s.inode = inode;
    sockets.push_back(s);
  }
}

std::uint32_t port_field(std::uint16_t host_order_port) { return htons(host_order_port); }

// The rows made by `row_of` from `sockets`, as a table in `bytes`.
template <class Row, class RowOf>
void write_table(const std::vector<ProcSocket>& sockets, std::string& bytes, RowOf row_of) {
  // Like the system's tables, an empty table still has room for one row.
  const std::size_t count = sockets.size();
  bytes.assign(sizeof(std::uint32_t) + std::max<std::size_t>(count, 1) * sizeof(Row), '\0');
  const auto n = static_cast<std::uint32_t>(count);
  std::memcpy(bytes.data(), &n, sizeof n);
  for (std::size_t i = 0; i < count; ++i) {
    const Row row = row_of(sockets[i]);
    std::memcpy(bytes.data() + sizeof n + i * sizeof(Row), &row, sizeof(Row));
  }
}

bool is_all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

}  // namespace

TcpState tcp_state_from_linux(unsigned linux_state) {
  switch (linux_state) {
    case 1: return TcpState::Established;
    case 2: return TcpState::SynSent;
    case 3: return TcpState::SynRcvd;
    case 4: return TcpState::FinWait1;
    case 5: return TcpState::FinWait2;
    case 6: return TcpState::TimeWait;
    case 7: return TcpState::Closed;
    case 8: return TcpState::CloseWait;
    case 9: return TcpState::LastAck;
    case 10: return TcpState::Listen;
    case 11: return TcpState::Closing;
    case 12: return TcpState::SynRcvd;  // a request socket during the handshake
    default: return TcpState::Closed;
  }
}

ProcConnectionTables::ProcConnectionTables(std::filesystem::path proc_root)
    : ProcConnectionTables(proc_root, proc_root / "net") {}

ProcConnectionTables::ProcConnectionTables(std::filesystem::path proc_root, std::filesystem::path net_dir,
                                           OwnerWanted owner_wanted)
    : proc_root_(std::move(proc_root)), net_dir_(std::move(net_dir)), owner_wanted_(std::move(owner_wanted)) {}

std::uint32_t ProcConnectionTables::tcp_table(void* buffer, std::uint32_t* size, AddressFamily family) {
  if (family == AddressFamily::Inet) return query(Tcp4, buffer, size);
  if (family == AddressFamily::Inet6) return query(Tcp6, buffer, size);
  return TABLE_STATUS_INVALID_PARAMETER;
}

std::uint32_t ProcConnectionTables::udp_table(void* buffer, std::uint32_t* size, AddressFamily family) {
  if (family == AddressFamily::Inet) return query(Udp4, buffer, size);
  if (family == AddressFamily::Inet6) return query(Udp6, buffer, size);
  return TABLE_STATUS_INVALID_PARAMETER;
}

std::uint32_t ProcConnectionTables::query(Table table, void* buffer, std::uint32_t* size) {
  if (size == nullptr) return TABLE_STATUS_INVALID_PARAMETER;
  // The four tables are read together, sharing one look at the owners, and handed out one by
  // one. A size query for a table already handed out, or for the table that started the
  // current reading, starts a new reading.
  bool size_query = buffer == nullptr;
  if (!waiting_[table] || (size_query && table == reading_started_by_)) read_all(table);
  const ListState& list = lists_[table];
  if (!list.text) {
    waiting_[table] = false;
    return TABLE_STATUS_NOT_SUPPORTED;
  }
  auto needed = static_cast<std::uint32_t>(list.table.size());
  if (size_query || *size < needed) {
    *size = needed;
    return TABLE_STATUS_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, list.table.data(), needed);
  *size = needed;
  waiting_[table] = false;
  return TABLE_STATUS_OK;
}

void ProcConnectionTables::read_all(Table started_by) {
  static constexpr const char* kFiles[] = {"tcp", "tcp6", "udp", "udp6"};
  // A list whose text is byte for byte the last reading's has the same sockets, and when no
  // list changed, every socket's owner is known from before and the tables stay as they were.
  bool changed = false;
  for (int t = Tcp4; t <= Udp6; ++t) {
    ListState& list = lists_[t];
    const std::optional<std::string_view> text = read_list(net_dir_ / kFiles[t], read_buffer_);
    if (text ? list.text && *text == *list.text : !list.text) continue;
    changed = true;
    if (!text) {
      list.text.reset();
      continue;
    }
    if (list.text)
      list.text->assign(*text);
    else
      list.text.emplace(*text);
    parse_socket_list(*list.text, t == Tcp6 || t == Udp6, list.sockets);
  }
  if (changed) {
    std::vector<std::uint64_t> inodes, listed;
    for (int t = Tcp4; t <= Udp6; ++t) {
      if (!lists_[t].text) continue;
      for (const auto& s : lists_[t].sockets) {
        if (s.inode == 0) continue;
        listed.push_back(s.inode);
        if (owner_needed(static_cast<Table>(t), s)) inodes.push_back(s.inode);
      }
    }
    resolve_owners(inodes, listed);
    for (int t = Tcp4; t <= Udp6; ++t)
      if (lists_[t].text) encode(static_cast<Table>(t));
  }
  waiting_.fill(true);
  reading_started_by_ = started_by;
}

void ProcConnectionTables::encode(Table table) {
  ListState& list = lists_[table];
  switch (table) {
    case Tcp4:
      write_table<TcpRowV4>(list.sockets, list.table, [&](const ProcSocket& s) {
        TcpRowV4 r{};
        r.state = static_cast<std::uint32_t>(tcp_state_from_linux(s.state));
        std::memcpy(&r.local_addr, s.local.data(), 4);
        r.local_port = port_field(s.local_port);
        std::memcpy(&r.remote_addr, s.remote.data(), 4);
        r.remote_port = port_field(s.remote_port);
        r.owning_pid = owner_of(s.inode);
        return r;
      });
      return;
    case Tcp6:
      write_table<TcpRowV6>(list.sockets, list.table, [&](const ProcSocket& s) {
        TcpRowV6 r{};
        std::memcpy(r.local_addr, s.local.data(), 16);
        r.local_port = port_field(s.local_port);
        std::memcpy(r.remote_addr, s.remote.data(), 16);
        r.remote_port = port_field(s.remote_port);
        r.state = static_cast<std::uint32_t>(tcp_state_from_linux(s.state));
        r.owning_pid = owner_of(s.inode);
        return r;
      });
      return;
    case Udp4:
      write_table<UdpRowV4>(list.sockets, list.table, [&](const ProcSocket& s) {
        UdpRowV4 r{};
        std::memcpy(&r.local_addr, s.local.data(), 4);
        r.local_port = port_field(s.local_port);
        r.owning_pid = owner_of(s.inode);
        return r;
      });
      return;
    case Udp6:
      write_table<UdpRowV6>(list.sockets, list.table, [&](const ProcSocket& s) {
        UdpRowV6 r{};
        std::memcpy(r.local_addr, s.local.data(), 16);
        r.local_port = port_field(s.local_port);
        r.owning_pid = owner_of(s.inode);
        return r;
      });
      return;
  }
}

bool ProcConnectionTables::owner_needed(Table table, const ProcSocket& socket) const {
  if (!owner_wanted_) return true;
  if (table == Udp4 || table == Udp6) return false;
  IpAddr remote = IpAddr::v6(socket.remote);
  if (table == Tcp4) {
    remote = IpAddr::v4(0);
    std::memcpy(remote.bytes.data(), socket.remote.data(), 4);
  }
  return owner_wanted_(remote);
}

bool ProcConnectionTables::all_known(const std::vector<std::uint64_t>& inodes) const {
  return std::ranges::all_of(inodes, [&](std::uint64_t inode) { return owners_.contains(inode) || unowned_.contains(inode); });
}

void ProcConnectionTables::resolve_owners(const std::vector<std::uint64_t>& inodes,
                                          const std::vector<std::uint64_t>& listed) {
  if (all_known(inodes)) return;
  // Every inode here was listed before the scan began, so one the scan did not find had no
  // owner we can see (a kernel socket, another user's process) or is already closed.
  // The quick scan reads again only the links that may have changed: every descriptor but
  // those that held a socket still listed. Such a number can still hold a new socket (the
  // process closed its copy of a shared socket and opened another), so a socket still missing
  // after it (and not missing before) is looked for again with every link read.
  std::unordered_set<std::uint64_t> was_unowned = std::move(unowned_);
  const std::unordered_set<std::uint64_t> alive(listed.begin(), listed.end());
  if (!scan_owners(&alive)) {
    for (auto inode : inodes)
      if (!owners_.contains(inode) && was_unowned.contains(inode)) unowned_.insert(inode);
    if (!all_known(inodes)) scan_owners(nullptr);
  }
  for (auto inode : inodes)
    if (!owners_.contains(inode)) unowned_.insert(inode);
}

bool ProcConnectionTables::scan_owners(const std::unordered_set<std::uint64_t>* alive) {
  owners_.clear();
  unowned_.clear();
  ++owner_scans_;
  bool read_every_link = true;
  std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, std::uint64_t>> links;
  links.reserve(fd_links_.size());
  DIR* proc = ::opendir(proc_root_.c_str());
  if (proc == nullptr) return true;
  std::string fd_dir;
  char link[64];
  while (dirent* entry = ::readdir(proc)) {
    if (!is_all_digits(entry->d_name)) continue;
    std::uint64_t pid_value;
    if (!parse_decimal(entry->d_name, pid_value) || pid_value > 0xffffffffu) continue;
    auto pid = static_cast<std::uint32_t>(pid_value);
    fd_dir = (proc_root_ / entry->d_name / "fd").string();
    int dir_fd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) continue;  // gone, or not ours to read
    DIR* fds = ::fdopendir(dir_fd);
    if (fds == nullptr) {
      ::close(dir_fd);
      continue;
    }
    const auto known = alive ? fd_links_.find(pid) : fd_links_.end();
    auto& process_links = links[pid];
    while (dirent* fd_entry = ::readdir(fds)) {
      std::uint64_t fd;
      if (!parse_decimal(fd_entry->d_name, fd) || fd > 0xffffffffu) continue;
      const auto number = static_cast<std::uint32_t>(fd);
      if (known != fd_links_.end()) {
        auto it = known->second.find(number);
        if (it != known->second.end() && alive->contains(it->second)) {
          read_every_link = false;
          process_links.emplace(number, it->second);
          add_owner(it->second, pid);
          continue;
        }
      }
      ++links_read_;
      ssize_t n = ::readlinkat(dir_fd, fd_entry->d_name, link, sizeof link - 1);
      if (n <= 0) continue;  // closed meanwhile
      std::uint64_t inode = 0;
      if (n > 9 && std::memcmp(link, "socket:[", 8) == 0 && link[n - 1] == ']' &&
          !parse_decimal(std::string_view(link + 8, static_cast<std::size_t>(n) - 9), inode))
        inode = 0;
      if (inode == 0) continue;
      process_links.emplace(number, inode);
      add_owner(inode, pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  fd_links_ = std::move(links);
  return read_every_link;
}

void ProcConnectionTables::add_owner(std::uint64_t inode, std::uint32_t pid) {
  // A socket shared by several processes goes to the lowest pid, usually the one that made it.
  auto [it, inserted] = owners_.try_emplace(inode, pid);
  if (!inserted && pid < it->second) it->second = pid;
}

std::uint32_t ProcConnectionTables::owner_of(std::uint64_t inode) const {
  if (inode == 0) return 0;
  auto it = owners_.find(inode);
  return it == owners_.end() ? 0 : it->second;
}

}  // namespace hm
