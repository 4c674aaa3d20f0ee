#pragma once
// Connections as the monitor reports them, their identity, and the monitor's messages.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ip_addr.hpp"
#include "core/utc_time.hpp"

namespace hm {

// An IP protocol, by its number. The monitor reports TCP and UDP only; a refused packet can be of
// any protocol (a blocked program's ping is ICMP), and numbers without a name here are kept.
enum class Proto : std::uint8_t { Icmp = 1, Tcp = 6, Udp = 17, IcmpV6 = 58 };

// The protocol as the connection log writes it: "Tcp", "Udp", "Icmp", "IcmpV6", else "Ip" and
// its number ("Ip132").
std::string proto_name(Proto proto);
// The same as tables and the CSV export show it: "TCP", "UDP", "ICMP", "ICMPv6", "IP132".
std::string proto_label(Proto proto);

// Field order is the key order of the connection log.
struct Connection {
  UtcTime timestamp;  // first seen (for a drop record: the drop's time)
  std::uint32_t pid = 0;
  std::string process_name;
  std::string exe_path;
  Proto proto = Proto::Tcp;
  SocketAddr local_addr;
  IpAddr remote_addr;
  std::uint16_t remote_port = 0;
  std::optional<std::string> country;
  std::optional<std::uint32_t> state;  // TCP state number; none for UDP
  std::optional<std::uint32_t> asn;
  std::optional<std::string> org;  // present exactly when asn is

  bool operator==(const Connection&) const = default;
};

struct ConnKey {
  SocketAddr local;
  SocketAddr remote;
  std::uint32_t pid = 0;
  Proto proto = Proto::Tcp;

  bool operator==(const ConnKey&) const = default;
};

bool conn_key_eq(const ConnKey& a, const ConnKey& b);
ConnKey conn_key(const Connection& conn);

// Last component of an executable path (separators "\" and "/", after any drive or UNC
// prefix); the whole path when it has none, so "System", "(no owner)" and "" stay as they are.
std::string process_name_of(std::string_view exe_path);

inline constexpr std::string_view SYSTEM_PROCESS_PATH = "System";
inline constexpr std::string_view NO_OWNER_PATH = "(no owner)";
// The path of a process that is there but whose executable's path could not be read. It is no
// real path, so no rule names it, but it is not empty either: such a connection is checked and
// alerted on as an application of its own, so a path that cannot be read hides nothing.
inline constexpr std::string_view UNREADABLE_PATH = "(unreadable path)";

// The names the monitor gives rows without an executable of their own (the kernel, closing
// sockets): logged, shown and learned, but never an application to alert on, watch or block.
inline bool is_pseudo_owner(std::string_view exe_path) {
  return exe_path == SYSTEM_PROCESS_PATH || exe_path == NO_OWNER_PATH;
}
// Whether the path names an executable that rules can be made for.
inline bool names_an_executable(std::string_view exe_path) {
  return !exe_path.empty() && !is_pseudo_owner(exe_path) && exe_path != UNREADABLE_PATH;
}

struct NewConn {
  Connection conn;
};
struct ConnEnded {
  std::uint64_t lifetime_ms = 0;
  Connection conn;  // as last held
};
// Every connection held at the end of a poll, in no particular order. The list is shared and
// never changed while anyone but the monitor holds it, and `version` tells lists apart: a poll
// that changed nothing sends the list of the poll before with its version, so a large table
// that stays as it is costs its receivers neither a copy nor a comparison.
struct ConnSnapshot {
  using List = std::shared_ptr<const std::vector<Connection>>;
  // A list of its own, with a version no other list has.
  ConnSnapshot(std::vector<Connection> list = {});
  static ConnSnapshot sharing(List list, std::uint64_t version) { return ConnSnapshot(std::move(list), version); }

  List conns;  // never null
  std::uint64_t version = 0;

 private:
  ConnSnapshot(List list, std::uint64_t list_version) : conns(std::move(list)), version(list_version) {}
};

// A version for a list of connections that no list had before.
std::uint64_t new_snapshot_version();

using MonitorMsg = std::variant<NewConn, ConnEnded, ConnSnapshot>;

}  // namespace hm

// By the words of the addresses, not byte by byte: a poll looks up every row of the tables, tens
// of thousands on a busy machine.
template <>
struct std::hash<hm::ConnKey> {
  std::size_t operator()(const hm::ConnKey& key) const noexcept;
};
