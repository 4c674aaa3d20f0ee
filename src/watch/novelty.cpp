/*
 * Compares one connection field by field with the sets of a watch snapshot, and turns the
 * resulting Novelty into the comma-separated text used in deviation alerts and notices.
 */
#include "watch/novelty.hpp"

#include <fmt/format.h>

namespace hm {

Novelty check_novelty(const Connection& conn, const AppSnapshot& snapshot) {
  Novelty n;
  if (conn.country && !snapshot.countries.contains(*conn.country)) n.new_country = conn.country;
  if (conn.asn && !snapshot.asns.contains(*conn.asn)) n.new_asn = conn.asn;
  if (!snapshot.ports.contains(conn.remote_port)) n.new_port = conn.remote_port;
  if (!snapshot.remotes.contains(conn.remote_addr)) n.new_remote = conn.remote_addr;
  return n;
}

std::string deviation_text(const Novelty& novelty) {
  std::string text;
  // A separator goes before every part except the first. With only a country and a port set, the
  // result is "new country DE, new port 8443".
  const auto add = [&text](std::string part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (novelty.new_country) add("new country " + *novelty.new_country);
  if (novelty.new_asn) add(fmt::format("new ASN {}", *novelty.new_asn));
  if (novelty.new_port) add(fmt::format("new port {}", *novelty.new_port));
  if (novelty.new_remote) add("new remote " + to_string(*novelty.new_remote));
  return text;
}

}  // namespace hm
