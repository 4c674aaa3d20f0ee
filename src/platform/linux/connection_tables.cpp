/*
 * Builds the TCP and UDP connection tables, IPv4 and IPv6, from the kernel's socket lists, with
 * each row carrying the pid found as the socket's owner. A query for any one table reads all four
 * lists at once through the SocketLists source. Each new list is matched against the last so that
 * known sockets keep their owners, and SocketOwners is asked only about inodes that are new and
 * wanted. For each list, the state keeps the sockets, their owners and the encoded bytes. `query`
 * copies those bytes out by the size-then-buffer protocol, and the `waiting_` flags decide when a
 * query starts a fresh reading.
 */
#include "platform/linux/connection_tables.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/in_order_match.hpp"

#include "platform/linux/sock_diag_socket_lists.hpp"

namespace hm {

namespace {

// Ports are kept in host order, but the tables hold them in network order in the low 16 bits of a
// 32-bit field; htons yields 16 bits, so the upper half is zero.
std::uint32_t port_field(std::uint16_t host_order_port) { return htons(host_order_port); }

// The rows made by `row_of` from `sockets` and their `owners`, as a table in `bytes`.
template <class Row, class RowOf>
void write_table(const std::vector<KernelSocket>& sockets, const std::vector<std::uint32_t>& owners,
                 std::string& bytes, RowOf row_of) {
  // Like the system's tables, an empty table still has room for one row.
  const std::size_t count = sockets.size();
  // The layout is a 32-bit count followed by the rows. With rows of R bytes, 3 sockets give 4 + 3R
  // bytes, and 0 sockets give 4 + R zeroed bytes with a count of 0.
  bytes.assign(sizeof(std::uint32_t) + std::max<std::size_t>(count, 1) * sizeof(Row), '\0');
  const auto n = static_cast<std::uint32_t>(count);
  // The string's buffer carries no alignment for the count or the rows, hence memcpy instead of
  // typed stores.
  std::memcpy(bytes.data(), &n, sizeof n);
  for (std::size_t i = 0; i < count; ++i) {
    // `owners` must be at least as long as `sockets`; entry i is the owner of socket i.
    const Row row = row_of(sockets[i], owners[i]);
    std::memcpy(bytes.data() + sizeof n + i * sizeof(Row), &row, sizeof(Row));
  }
}

}  // namespace

// Numbers outside 1 to 12, 0 among them, fall to Closed. Both 3 and 12 give SynRcvd, so the
// mapping cannot be reversed.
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

LinuxConnectionTables::LinuxConnectionTables(std::unique_ptr<SocketLists> lists, std::filesystem::path proc_root,
                                             OwnerWanted owner_wanted)
    : lists_(std::move(lists)), owners_(std::move(proc_root)), owner_wanted_(std::move(owner_wanted)) {}

std::unique_ptr<LinuxConnectionTables> make_proc_connection_tables(const std::filesystem::path& proc_root,
                                                                   std::filesystem::path net_dir,
                                                                   OwnerWanted owner_wanted) {
  if (net_dir.empty()) net_dir = proc_root / "net";
  return std::make_unique<LinuxConnectionTables>(std::make_unique<ProcSocketLists>(std::move(net_dir)), proc_root,
                                                 std::move(owner_wanted));
}

std::unique_ptr<LinuxConnectionTables> make_sock_diag_connection_tables(const std::filesystem::path& proc_root,
                                                                        std::filesystem::path fallback_net_dir,
                                                                        OwnerWanted owner_wanted) {
  if (fallback_net_dir.empty()) fallback_net_dir = proc_root / "thread-self" / "net";
  // The diagnostics source gets a proc-file source of its own to fall back on.
  auto lists = std::make_unique<SockDiagSocketLists>(std::make_unique<ProcSocketLists>(std::move(fallback_net_dir)));
  return std::make_unique<LinuxConnectionTables>(std::move(lists), proc_root, std::move(owner_wanted));
}

// A family other than Inet or Inet6 is refused before any reading, so it leaves the waiting flags
// as they were.
std::uint32_t LinuxConnectionTables::tcp_table(void* buffer, std::uint32_t* size, AddressFamily family) {
  if (family == AddressFamily::Inet) return query(SocketList::Tcp4, buffer, size);
  if (family == AddressFamily::Inet6) return query(SocketList::Tcp6, buffer, size);
  return TABLE_STATUS_INVALID_PARAMETER;
}

std::uint32_t LinuxConnectionTables::udp_table(void* buffer, std::uint32_t* size, AddressFamily family) {
  if (family == AddressFamily::Inet) return query(SocketList::Udp4, buffer, size);
  if (family == AddressFamily::Inet6) return query(SocketList::Udp6, buffer, size);
  return TABLE_STATUS_INVALID_PARAMETER;
}

std::uint32_t LinuxConnectionTables::query(SocketList list, void* buffer, std::uint32_t* size) {
  if (size == nullptr) return TABLE_STATUS_INVALID_PARAMETER;
  // The four tables are read together, sharing one look at the owners, and handed out one by
  // one. A size query for a table already handed out, or for the table that started the
  // current reading, starts a new reading.
  const auto index = static_cast<std::size_t>(list);
  const bool size_query = buffer == nullptr;
  // Trace: a Tcp4 size query with nothing waiting reads all four lists, and a Tcp4 query with a
  // buffer then copies them. A Udp4 size query is still served from that reading, while a second
  // Tcp4 size query reads again. A buffer query for a list not waiting also reads again.
  if (!waiting_[index] || (size_query && list == reading_started_by_)) read_all(list);
  const ListState& state = states_[index];
  if (!state.readable) {
    // Clearing the flag makes the next query for this list read again.
    waiting_[index] = false;
    return TABLE_STATUS_NOT_SUPPORTED;
  }
  const auto needed = static_cast<std::uint32_t>(state.table.size());
  // A buffer that is too small leaves the list waiting, so a retry with the reported size gets the
  // very bytes that were measured.
  if (size_query || *size < needed) {
    *size = needed;
    return TABLE_STATUS_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, state.table.data(), needed);
  *size = needed;
  waiting_[index] = false;
  return TABLE_STATUS_OK;
}

// Marks every list as waiting before reading, so all four are handed out from this one reading.
void LinuxConnectionTables::read_all(SocketList started_by) {
  waiting_.fill(true);
  reading_started_by_ = started_by;
  lists_->read(reading_, readable_);
  std::array<bool, 4> changed{};
  for (SocketList list : ALL_SOCKET_LISTS) {
    const auto i = static_cast<std::size_t>(list);
    // A list counts as changed when its readability flipped or when any socket differs from the
    // last reading.
    changed[i] = readable_[i] != states_[i].readable || reading_[i] != states_[i].sockets;
  }
  // When no list changed, every socket's owner is known from before and the tables stay as
  // they were.
  if (std::ranges::none_of(changed, std::identity{})) return;

  // A socket of the last reading keeps the owner found for it; the others are looked up, and
  // only those whose owner is wanted and not known can start a look at the processes.
  std::vector<std::uint64_t> wanted;
  for (SocketList list : ALL_SOCKET_LISTS) {
    const auto i = static_cast<std::size_t>(list);
    if (!changed[i]) continue;
    // Afterwards matches_[i][k] is the index of socket k in the last reading, or NO_MATCH.
    match_in_order<KernelSocket>(states_[i].sockets, reading_[i], matches_[i]);
    for (std::size_t k = 0; k < reading_[i].size(); ++k) {
      const KernelSocket& socket = reading_[i][k];
      // Sockets with inode 0 are never asked about.
      if (matches_[i][k] == NO_MATCH && socket.inode != 0 && owner_needed(list, socket)) wanted.push_back(socket.inode);
    }
  }
  // `resolve` tells whether it looked at the processes. The lambda lists every nonzero inode of
  // the new reading and runs only if resolve calls it.
  const bool looked = owners_.resolve(wanted, [&] {
    std::vector<std::uint64_t> listed;
    for (const auto& sockets : reading_)
      for (const KernelSocket& socket : sockets)
        if (socket.inode != 0) listed.push_back(socket.inode);
    return listed;
  });

  for (SocketList list : ALL_SOCKET_LISTS) {
    const auto i = static_cast<std::size_t>(list);
    ListState& state = states_[i];
    // After a look at the processes any owner may have changed (it ended, a lower pid holds
    // the socket too), so every table is made again.
    if (!changed[i] && !looked) continue;
    std::vector<std::uint32_t> owners(reading_[i].size());
    for (std::size_t k = 0; k < owners.size(); ++k) {
      // An owner is reused only for a changed list with no scan and a matched socket. An unchanged
      // list after a scan takes every owner afresh from owner_of.
      const bool kept = changed[i] && !looked && matches_[i][k] != NO_MATCH;
      owners[k] = kept ? state.owners[matches_[i][k]] : owners_.owner_of(reading_[i][k].inode);
    }
    state.owners = std::move(owners);
    // The swap leaves the old sockets in reading_[i], where the next read replaces them.
    state.sockets.swap(reading_[i]);
    state.readable = readable_[i];
    // An unreadable list keeps its old bytes, but query answers NOT_SUPPORTED before it uses them.
    if (state.readable) encode(list);
  }
}

void LinuxConnectionTables::encode(SocketList list) {
  ListState& state = states_[static_cast<std::size_t>(list)];
  switch (list) {
    case SocketList::Tcp4:
      write_table<TcpRowV4>(state.sockets, state.owners, state.table, [](const KernelSocket& s, std::uint32_t owner) {
        TcpRowV4 r{};
        r.state = static_cast<std::uint32_t>(tcp_state_from_linux(s.state));
        // An IPv4 address is the first 4 bytes of the 16-byte field, copied in the order stored.
        std::memcpy(&r.local_addr, s.local.data(), 4);
        r.local_port = port_field(s.local_port);
        std::memcpy(&r.remote_addr, s.remote.data(), 4);
        r.remote_port = port_field(s.remote_port);
        r.owning_pid = owner;
        return r;
      });
      return;
    case SocketList::Tcp6:
      write_table<TcpRowV6>(state.sockets, state.owners, state.table, [](const KernelSocket& s, std::uint32_t owner) {
        TcpRowV6 r{};
        std::memcpy(r.local_addr, s.local.data(), 16);
        r.local_port = port_field(s.local_port);
        std::memcpy(r.remote_addr, s.remote.data(), 16);
        r.remote_port = port_field(s.remote_port);
        r.state = static_cast<std::uint32_t>(tcp_state_from_linux(s.state));
        r.owning_pid = owner;
        return r;
      });
      return;
    case SocketList::Udp4:
      write_table<UdpRowV4>(state.sockets, state.owners, state.table, [](const KernelSocket& s, std::uint32_t owner) {
        UdpRowV4 r{};
        std::memcpy(&r.local_addr, s.local.data(), 4);
        r.local_port = port_field(s.local_port);
        r.owning_pid = owner;
        return r;
      });
      return;
    case SocketList::Udp6:
      write_table<UdpRowV6>(state.sockets, state.owners, state.table, [](const KernelSocket& s, std::uint32_t owner) {
        UdpRowV6 r{};
        std::memcpy(r.local_addr, s.local.data(), 16);
        r.local_port = port_field(s.local_port);
        r.owning_pid = owner;
        return r;
      });
      return;
  }
}

bool LinuxConnectionTables::owner_needed(SocketList list, const KernelSocket& socket) const {
  // With no predicate, every socket, UDP too, is worth a lookup; with one, only TCP sockets whose
  // remote address it accepts.
  if (!owner_wanted_) return true;
  if (is_udp_list(list)) return false;
  IpAddr remote = IpAddr::v6(socket.remote);
  if (list == SocketList::Tcp4) {
    // A Tcp4 remote address is rebuilt as IPv4 from its first 4 bytes, so the predicate never sees
    // an IPv6 form of it.
    remote = IpAddr::v4(0);
    std::memcpy(remote.bytes.data(), socket.remote.data(), 4);
  }
  return owner_wanted_(remote);
}

}  // namespace hm
