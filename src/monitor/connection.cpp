/*
 * Supplies identity and naming helpers for connections. Snapshot versions come from one
 * process-wide counter. A key tells connections apart, and a hash makes it usable in maps.
 * Protocols get names for the log and for display. process_name_of takes the process name from an
 * executable path, using prefix_length so that a drive, UNC or device prefix is never returned as
 * a name.
 */
#include "monitor/connection.hpp"

#include <atomic>
#include <cstring>

namespace hm {

std::uint64_t new_snapshot_version() {
  // A function-local atomic, so versions stay distinct across threads; the first is 1, and 0 is
  // never handed out.
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

ConnSnapshot::ConnSnapshot(std::vector<Connection> list)
    : conns(std::make_shared<const std::vector<Connection>>(std::move(list))), version(new_snapshot_version()) {}

bool conn_key_eq(const ConnKey& a, const ConnKey& b) { return a == b; }

ConnKey conn_key(const Connection& conn) {
  // The key leaves out time, names, country and state, so a connection whose state changes keeps
  // its identity.
  return ConnKey{conn.local_addr, SocketAddr{conn.remote_addr, conn.remote_port}, conn.pid, conn.proto};
}

std::string proto_name(Proto proto) {
  switch (proto) {
    case Proto::Tcp: return "Tcp";
    case Proto::Udp: return "Udp";
    case Proto::Icmp: return "Icmp";
    case Proto::IcmpV6: return "IcmpV6";
  }
  // Reached only for numbers outside the enumerators; 132 gives "Ip132".
  return "Ip" + std::to_string(static_cast<unsigned>(proto));
}

std::string proto_label(Proto proto) {
  switch (proto) {
    case Proto::Tcp: return "TCP";
    case Proto::Udp: return "UDP";
    case Proto::Icmp: return "ICMP";
    case Proto::IcmpV6: return "ICMPv6";
  }
  return "IP" + std::to_string(static_cast<unsigned>(proto));
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Length of a leading "X:", "\\server\share" or "\\?\..." prefix, which is never a name.
std::size_t prefix_length(std::string_view path) {
  // A letter and a colon, e.g. "C:", is a drive prefix of length 2.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return 2;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // "\\server\share\", and likewise "\\?\C:\" and "\\.\pipe\".
    std::size_t pos = 2;
    // Skips two components after the leading pair. Example: "\\server\share\app.exe" stops after
    // "share\", at 15, leaving "app.exe". With fewer separators the prefix runs to the end.
    for (int i = 0; i < 2 && pos < path.size(); ++i) {
      std::size_t next = path.find_first_of("\\/", pos);
      pos = next == std::string_view::npos ? path.size() : next + 1;
    }
    return pos;
  }
  return 0;
}

}  // namespace

std::string process_name_of(std::string_view exe_path) {
  std::string_view rest = exe_path.substr(prefix_length(exe_path));
  // Walks components from the right. Example: "C:\dir\app.exe\" skips the empty last component and
  // gives "app.exe". A ".." stops the search, and the whole path comes back.
  while (!rest.empty()) {
    std::size_t start = rest.find_last_of("\\/");
    std::string_view last = start == std::string_view::npos ? rest : rest.substr(start + 1);
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
    if (last.empty() || last == ".") continue;  // trailing separator or "." names nothing
    if (last == "..") break;
    return std::string(last);
  }
  return std::string(exe_path);
}

}  // namespace hm

// Folds the first 16 bytes of each address into two 64-bit words with the family, packs both ports
// and the pid into one word, then mixes with multiplies and xor-shifts.
std::size_t std::hash<hm::ConnKey>::operator()(const hm::ConnKey& key) const noexcept {
  const auto words = [](const hm::IpAddr& ip) {
    std::uint64_t halves[2];
    std::memcpy(halves, ip.bytes.data(), sizeof halves);
    return halves[0] * 0x9E3779B97F4A7C15ull ^ halves[1] * 0xC2B2AE3D27D4EB4Full ^
           static_cast<std::uint64_t>(ip.family);
  };
  std::uint64_t h = words(key.local.ip) * 0x165667B19E3779F9ull ^ words(key.remote.ip);
  h ^= (std::uint64_t{key.local.port} << 48 | std::uint64_t{key.remote.port} << 32 | key.pid) * 0xFF51AFD7ED558CCDull;
  h ^= static_cast<std::uint64_t>(key.proto);
  h ^= h >> 31;
  h *= 0x94D049BB133111EBull;
  return static_cast<std::size_t>(h ^ h >> 29);
}
