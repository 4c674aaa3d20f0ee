#include "log/drop_record.hpp"

namespace hm {

Connection drop_record(const BlockEvent& event, const IpTables& tables) {
  Connection c;
  c.timestamp = event.time;
  c.pid = event.pid;
  c.exe_path = event.app_path;
  c.process_name = process_name_of(event.app_path);
  c.proto = static_cast<Proto>(event.protocol);  // a refused ping is logged as ICMP, not as TCP
  // A local address of another family than the remote one (an event made without it) gives the
  // unspecified address of the remote's family.
  const bool same_family = event.local.is_v4() == event.remote.is_v4();
  c.local_addr = SocketAddr{same_family ? event.local : event.remote.is_v4() ? IpAddr::v4(0) : IpAddr::v6({}),
                            event.local_port};
  c.remote_addr = event.remote;
  c.remote_port = event.remote_port;
  if (auto country = lookup_country(tables, event.remote)) c.country = std::string(country->data(), country->size());
  if (auto asn = lookup_asn(tables, event.remote)) {
    c.asn = asn->asn;
    c.org = std::string(asn->org);
  }
  return c;
}

}  // namespace hm
