#pragma once
// The connection record that the event log keeps for a drop reported by the filter engine.
#include "lokar/ip_tables.hpp"
#include "monitor/connection.hpp"
#include "wfp/drop_events.hpp"

namespace hm {

// Time, process id, application path, ports and IP protocol of the drop; the local address is
// the unspecified address of the remote's family; country and AS number from `tables`; no state.
Connection drop_record(const BlockEvent& event, const IpTables& tables);

}  // namespace hm
