#pragma once
// The WFP worker's engine session with the program's provider, sublayer and drop-event
// subscription.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "platform/wfp_engine.hpp"
#include "wfp/drop_events.hpp"
#include "wfp/wfp_error.hpp"
#include "wfp/wfp_status.hpp"

namespace hm {

// The program's WFP objects across runs: persistent filters of an earlier run are found again by
// the provider key.
inline constexpr Guid PROVIDER_KEY = make_guid("6a1b2d57-7f1a-4f1a-b4ec-f9b2d6c54a01");
inline constexpr Guid SUBLAYER_KEY = make_guid("7c2d4e68-8f2b-4a2b-c5fd-0ac3e7d65b02");
inline constexpr std::uint16_t SUBLAYER_WEIGHT = 0xF000;
// How long a call of the worker's session waits for another session's transaction before the
// engine answers that it timed out: the worker then says it waits, and asks again.
inline constexpr std::uint32_t WORKER_TXN_WAIT_MS = 1000;

// The records the worker's session adds; `persistent` is the settings' persistent_rules.
WfpSession worker_session(bool persistent);
WfpProvider program_provider(bool persistent);
WfpSublayer program_sublayer(bool persistent);

// The worker's session state; owned by the worker thread, never shared. Closes itself when
// destroyed (see close_engine).
struct WfpEngine {
  // `api` may be null on a platform without WFP: every operation then fails with `Unsupported`.
  WfpEngine(std::shared_ptr<WfpEngineApi> api, Sender<BlockEvent> event_sender, bool persistent);
  ~WfpEngine();
  WfpEngine(const WfpEngine&) = delete;
  WfpEngine& operator=(const WfpEngine&) = delete;

  std::shared_ptr<WfpEngineApi> api;
  std::optional<WfpSessionHandle> engine;  // present once the session is open
  bool subscribed = false;
  bool subscribe_tried = false;  // the subscription is tried once per session
  WfpSubscriptionHandle subscription;
  std::unique_ptr<NetEventContext> callback_context;  // alive until the subscription ends
  Sender<BlockEvent> event_sender;
  std::vector<std::uint64_t> last_added_ids;  // filters added by the last committed apply
  std::shared_ptr<OwnFilterIds> own_filter_ids = std::make_shared<OwnFilterIds>();
  // Application paths whose filters were left out without an application id, with the status
  // reported for each in wfp-diag.log.
  std::unordered_map<std::string, std::uint32_t> reported_left_out;
  bool persistent = false;
  // Told while a call waits for another session's transaction (none: nobody is told).
  WfpStatus* status = nullptr;
};

// Runs `call`, one that may wait for another session's transaction, again as long as it answers
// that its wait timed out, with the status saying so meanwhile; once installing stops, the
// timeout is the answer.
template <class Call>
std::uint32_t call_in_turn(WfpEngine& engine, Call&& call) {
  std::uint32_t status = call();
  if (status != wfp_code::timeout || !engine.status) return status;
  engine.status->waiting_for_engine = true;
  while (status == wfp_code::timeout && !engine.status->installing_stops()) status = call();
  engine.status->waiting_for_engine = false;
  return status;
}

// Makes sure the session is open, the provider and sublayer exist and drops are subscribed to.
// Called before every apply and by `remove_own_filters`. The session is opened once; provider
// and sublayer are added on every call (an existing one counts as success), so that when another
// session removed them the next apply puts them back. The subscription is tried once per session:
// its failure is reported once and the run goes on without drop events.
std::expected<void, WfpError> open_engine(WfpEngine& engine);

// At the worker's end: unsubscribe (which waits for callbacks in flight), release the callback
// context, close the session. A dynamic session's filters vanish with it; persistent ones stay.
void close_engine(WfpEngine& engine);

}  // namespace hm
