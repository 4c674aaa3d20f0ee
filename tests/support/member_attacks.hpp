#pragma once
// What a member of the engine service's group can make the service hold, through the client the
// window uses: the benchmark of the service's bounds and the end-to-end attacker both run these.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/linux/wfp_engine_client.hpp"
#include "wfp/filter_removal.hpp"
#include "wfp/wfp_session.hpp"

namespace hm::test {

// A block of one address range of its own for each `i`.
inline WfpFilter range_filter(std::size_t i, bool persistent) {
  const auto low = static_cast<std::uint32_t>(i * 4);
  return WfpFilter{LAYER_ALE_AUTH_CONNECT_V4, SUBLAYER_KEY, PROVIDER_KEY, "country US v4",
                   "country US v4", 0x1000, persistent, WFP_ACTION_BLOCK, {WfpRemoteRangeV4{low, low + 1}}};
}

// Sessions of `count` filters each, from filter `first` on, each in one transaction; the commits
// that went through. Dynamic sessions stay open as long as `client`; persistent ones are closed.
inline int fill(WfpEngineClient& client, int sessions, std::size_t count, bool persistent, std::size_t first) {
  int committed = 0;
  for (int s = 0; s < sessions; ++s) {
    WfpSessionHandle session;
    if (client.engine_open(WFP_AUTHN_WINNT, worker_session(persistent), session) != 0) return committed;
    client.provider_add(session, program_provider(persistent));
    client.sublayer_add(session, program_sublayer(persistent));
    if (client.transaction_begin(session) != 0) continue;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t id = 0;
      client.filter_add(session, range_filter(first + s * count + i, persistent), id);
    }
    if (client.transaction_commit(session) == 0) ++committed;
    if (persistent) client.engine_close(session);
  }
  return committed;
}

// `connections` sessions of `each` enumerations of the program's own filters, never read: how
// many the service let open. They stay open as long as `client`.
inline int enumerate(WfpEngineClient& client, int connections, int each) {
  int opened = 0;
  for (int c = 0; c < connections; ++c) {
    WfpSessionHandle session;
    if (client.engine_open(WFP_AUTHN_WINNT, worker_session(false), session) != 0) continue;
    for (int e = 0; e < each; ++e) {
      WfpEnumHandle handle;
      if (client.filter_create_enum_handle(session, own_filters_template(LAYER_ALE_AUTH_CONNECT_V4), handle) == 0)
        ++opened;
    }
  }
  return opened;
}

}  // namespace hm::test
