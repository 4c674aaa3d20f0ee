/*
 * Parses, prints and hashes IP addresses. parse_ip first tries strict dotted decimal and tries
 * IPv6 only when the text holds a colon. The IPv6 parser splits the text at its single "::", reads
 * the groups on each side with parse_groups and right-aligns the tail groups into eight 16-bit
 * words, which v6_from_words turns into network-order bytes. to_string goes the other way: it
 * writes IPv4-mapped addresses with a dotted tail and shortens the longest zero run. The accessors
 * read the byte array big-endian, so v4_host_order undoes IpAddr::v4.
 */
#include "core/ip_addr.hpp"

#include <cstdio>
#include <optional>

namespace hm {

namespace {

// Every syntax fault in either family gives this one text, which the header's comment names.
constexpr const char* kSyntaxError = "invalid IP address syntax";

std::optional<std::uint32_t> parse_v4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned part = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      // Checked as each digit is added: a fourth digit (i - start is 3) or a value past 255 ends
      // the parse, so a long run of digits cannot overflow `part`.
      if (i - start >= 3 || part > 255) return std::nullopt;
      ++i;
    }
    std::size_t len = i - start;
    // An empty part ("1..2") or a leading zero ("01") is refused, but a lone "0" is allowed.
    if (len == 0 || (len > 1 && text[start] == '0')) return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    if (parts == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of one side of a "::" (or of the whole address); the last group may be dotted IPv4.
bool parse_groups(std::string_view text, std::array<std::uint16_t, 8>& out, int& count, bool allow_v4_tail) {
  // `count` is how many 16-bit groups were written to `out`. An empty side of "::" yields zero
  // groups and succeeds.
  count = 0;
  if (text.empty()) return true;
  std::size_t i = 0;
  while (true) {
    std::size_t end = text.find(':', i);
    std::string_view group = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos && allow_v4_tail && group.find('.') != std::string_view::npos) {
      auto v4 = parse_v4(group);
      if (!v4 || count > 6) return false;
      out[count++] = static_cast<std::uint16_t>(*v4 >> 16);
      out[count++] = static_cast<std::uint16_t>(*v4 & 0xffff);
      return true;
    }
    // Each group is one to four hex digits. An empty group, as from a lone leading or trailing
    // colon such as "1:2:", fails, and so does a ninth group.
    if (group.empty() || group.size() > 4 || count >= 8) return false;
    unsigned v = 0;
    for (char c : group) {
      int h = hex_value(c);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    out[count++] = static_cast<std::uint16_t>(v);
    if (end == std::string_view::npos) return true;
    i = end + 1;
  }
}

// Without "::" exactly eight groups are needed. With it, the groups on both sides must total at
// most seven, since "::" stands for at least one zero group. "1::2" gives head [1] and tail [2],
// which land in result[0] and result[7] with zeros between.
std::optional<std::array<std::uint16_t, 8>> parse_v6(std::string_view text) {
  std::array<std::uint16_t, 8> head{}, tail{}, result{};
  int head_count = 0, tail_count = 0;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, head, head_count, true) || head_count != 8) return std::nullopt;
    return head;
  }
  // Searching from gap + 1 also catches ":::", whose second "::" starts one place on.
  if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  std::string_view left = text.substr(0, gap), right = text.substr(gap + 2);
  if (!parse_groups(left, head, head_count, false)) return std::nullopt;
  if (!parse_groups(right, tail, tail_count, true)) return std::nullopt;
  if (head_count + tail_count > 7) return std::nullopt;
  for (int i = 0; i < head_count; ++i) result[i] = head[i];
  for (int i = 0; i < tail_count; ++i) result[8 - tail_count + i] = tail[i];
  return result;
}

}  // namespace

// The most significant byte goes first, so bytes holds network order and v4_host_order reverses
// this.
IpAddr IpAddr::v4(std::uint32_t host_order) {
  IpAddr a;
  a.family = Family::V4;
  a.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(host_order);
  return a;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& network_order) {
  IpAddr a;
  a.family = Family::V6;
  a.bytes = network_order;
  return a;
}

// Each group is split high byte first, so group 0x2001 becomes bytes 0x20, 0x01.
IpAddr IpAddr::v6_from_words(const std::array<std::uint16_t, 8>& groups) {
  IpAddr a;
  a.family = Family::V6;
  for (int i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return a;
}

std::uint32_t IpAddr::v4_host_order() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// Bytes 0..7 read as a big-endian integer; v6_low does the same for bytes 8..15.
std::uint64_t IpAddr::v6_high() const {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

std::uint64_t IpAddr::v6_low() const {
  std::uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = (v << 8) | bytes[i];
  return v;
}

// Only a V6 address whose first ten bytes are zero and whose next two are 0xff qualifies. Its last
// four bytes are then returned in host order.
bool IpAddr::v4_mapped(std::uint32_t& out) const {
  if (!is_v6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  if (bytes[10] != 0xff || bytes[11] != 0xff) return false;
  out = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) | (std::uint32_t{bytes[14]} << 8) | bytes[15];
  return true;
}

// Dotted decimal is tried on any text, but IPv6 is tried only when a colon is present.
std::expected<IpAddr, std::string> parse_ip(std::string_view text) {
  if (auto v4 = parse_v4(text)) return IpAddr::v4(*v4);
  if (text.find(':') != std::string_view::npos)
    if (auto v6 = parse_v6(text)) return IpAddr::v6_from_words(*v6);
  return std::unexpected(kSyntaxError);
}

std::string to_string(const IpAddr& addr) {
  char buf[64];
  if (addr.is_v4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr.bytes[0], addr.bytes[1], addr.bytes[2], addr.bytes[3]);
    return buf;
  }
  std::uint32_t mapped;
  if (addr.v4_mapped(mapped)) return "::ffff:" + to_string(IpAddr::v4(mapped));
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{addr.bytes[2 * i]} << 8) | addr.bytes[2 * i + 1];
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_start = -1, best_len = 0;
  // The strict > keeps the first of equal runs. In 2001:db8:0:0:1:0:0:1 both zero runs have length
  // 2, and the one at group 2 wins.
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", not as "::".
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in ':', so no separator is added. The example above prints
    // "2001:db8::1:0:0:1", and an all-zero address prints "::".
    if (!out.empty() && out.back() != ':') out += ':';
    // %x writes lowercase hex without leading zeros, so 0x0db8 becomes "db8".
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string to_string(const SocketAddr& addr) {
  // IPv6 is put in brackets so that the port's colon is not read as part of the address.
  if (addr.ip.is_v4()) return to_string(addr.ip) + ":" + std::to_string(addr.port);
  return "[" + to_string(addr.ip) + "]:" + std::to_string(addr.port);
}

std::size_t hash_value(const IpAddr& addr) {
  // The family seeds the hash, so an IPv4 address and an IPv6 address with the same leading bytes
  // hash differently.
  std::size_t h = addr.is_v4() ? 4 : 6;
  for (auto b : addr.bytes) h = h * 1099511628211ull ^ b;
  return h;
}

}  // namespace hm
