/*
 * Builds `count` synthetic TCP connections with distinct pids. Process names repeat in a cycle of
 * 64, and ports and remote addresses are derived from the index.
 */
#include "app/selftest_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace hm {

std::vector<Connection> build_selftest_rows(std::uint64_t count, UtcTime now) {
  std::vector<Connection> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    Connection& c = rows.emplace_back();
    c.timestamp = now;
    c.pid = static_cast<std::uint32_t>(1'000'000 + i);
    // i % 64 repeats the names selftest-0000.exe to selftest-0063.exe.
    c.process_name = fmt::format("selftest-{:04}.exe", i % 64);
    c.proto = Proto::Tcp;
    // Local ports cycle through 49152 to 65535.
    c.local_addr = SocketAddr{IpAddr::v4(0), static_cast<std::uint16_t>(49152 + i % 16384)};
    const std::uint64_t b = (i / 65536) % 256, cc = (i / 256) % 256, d = std::max<std::uint64_t>(i % 256, 1);
    c.remote_addr = IpAddr::v4(static_cast<std::uint32_t>((1u << 24) | (b << 16) | (cc << 8) | d));
    c.remote_port = 443;
    c.state = 5;
  }
  return rows;
}

}  // namespace hm
