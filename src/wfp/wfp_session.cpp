#include "wfp/wfp_session.hpp"

#include "core/kept_memory.hpp"

namespace hm {

WfpSession worker_session(bool persistent) {
  return WfpSession{"Harrowmark", "Harrowmark session", !persistent, WORKER_TXN_WAIT_MS};
}

WfpProvider program_provider(bool persistent) {
  return WfpProvider{PROVIDER_KEY, "Harrowmark", "Country-level outbound block", persistent};
}

WfpSublayer program_sublayer(bool persistent) {
  return WfpSublayer{SUBLAYER_KEY, "Harrowmark sublayer", "Harrowmark sublayer", persistent, PROVIDER_KEY,
                     SUBLAYER_WEIGHT};
}

WfpEngine::WfpEngine(std::shared_ptr<WfpEngineApi> api_, Sender<BlockEvent> event_sender_, bool persistent_)
    : api(std::move(api_)), event_sender(std::move(event_sender_)), persistent(persistent_) {}

WfpEngine::~WfpEngine() { close_engine(*this); }

std::expected<void, WfpError> open_engine(WfpEngine& e) {
  if (!e.api) return std::unexpected(WfpError{WfpErrorKind::Unsupported, 0});
  WfpEngineApi& api = *e.api;
  if (!e.engine) {
    WfpSessionHandle session;
    if (std::uint32_t status = api.engine_open(WFP_AUTHN_WINNT, worker_session(e.persistent), session))
      return std::unexpected(WfpError{WfpErrorKind::EngineOpen, status});
    api.set_collect_net_events(session, 1);  // without it no drop is reported; not an error
    e.engine = session;
    e.subscribe_tried = false;
  }
  // Every time, not only at the open: a removal of all rules in another session may have taken
  // them away under this one, and the next apply must restore protection.
  const WfpSessionHandle session = *e.engine;
  std::uint32_t status = call_in_turn(e, [&] { return api.provider_add(session, program_provider(e.persistent)); });
  if (status != wfp_code::ok && status != wfp_code::already_exists)
    return std::unexpected(WfpError{WfpErrorKind::ProviderAdd, status});
  status = call_in_turn(e, [&] { return api.sublayer_add(session, program_sublayer(e.persistent)); });
  if (status != wfp_code::ok && status != wfp_code::already_exists)
    return std::unexpected(WfpError{WfpErrorKind::SubLayerAdd, status});

  if (!e.subscribed && !e.subscribe_tried) {
    e.subscribe_tried = true;
    auto context = std::make_unique<NetEventContext>(NetEventContext{e.event_sender, e.own_filter_ids});
    WfpSubscriptionHandle subscription;
    status = api.net_event_subscribe(*e.engine, on_net_event, context.get(), subscription);
    if (status != wfp_code::ok) return std::unexpected(WfpError{WfpErrorKind::NetEventSubscribe, status});
    e.subscription = subscription;
    e.callback_context = std::move(context);
    e.subscribed = true;
  }
  return {};
}

void close_engine(WfpEngine& e) {
  if (!e.api) return;
  if (e.subscribed) {
    std::uint32_t status = e.api->net_event_unsubscribe(*e.engine, e.subscription);
    e.subscribed = false;
    // When the engine would not end the subscription it may still call back: the context then
    // stays alive for the rest of the process rather than be freed under a running callback.
    if (status != wfp_code::ok) keep_for_process_life(e.callback_context.release());
  }
  e.callback_context.reset();
  if (e.engine) {
    e.api->engine_close(*e.engine);
    e.engine.reset();
  }
}

}  // namespace hm
