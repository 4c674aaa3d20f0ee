/*
 * Finds and deletes the program's own filters on the two connect layers, and counts those left
 * over. list_own_filter_ids enumerates them by provider and layer, page by page.
 * remove_own_filters deletes the listed ids in one transaction of the worker's session and clears
 * the engine's id records only after the commit. remove_all_rules and count_leftover_persistent
 * open and close a session of their own and sweep both layers best-effort; remove_all_rules also
 * deletes the sublayer and provider in the same transaction. The status formatters turn a result
 * into text, with a count of zero when it failed.
 */
#include "wfp/filter_removal.hpp"

#include <fmt/format.h>

namespace hm {

namespace {

// IPv4 comes first: sweep_own_filters skips a failed IPv4 layer but stops at a failed IPv6 one.
constexpr Guid CONNECT_LAYERS[] = {LAYER_ALE_AUTH_CONNECT_V4, LAYER_ALE_AUTH_CONNECT_V6};

WfpSession cleanup_session() { return WfpSession{"Harrowmark", "Harrowmark cleanup", false, 0}; }
WfpSession probe_session() { return WfpSession{"Harrowmark", "Harrowmark probe", false, 0}; }

// Reads every page of one layer's enumeration, handing each entry to `visit`; stops at a short
// or empty page. The status of a failed page, else 0. The engine refills one page vector, so it
// may use the storage of the entries again.
template <class Visit>
std::uint32_t read_pages(WfpEngineApi& api, WfpSessionHandle session, WfpEnumHandle handle, Visit&& visit) {
  std::vector<WfpFilterEntry> page;
  while (true) {
    // A failed page returns at once, but the entries of earlier pages have already been visited.
    if (std::uint32_t status = api.filter_enum(session, handle, FILTER_ENUM_PAGE, page)) return status;
    if (page.empty()) return wfp_code::ok;
    for (const WfpFilterEntry& entry : page) visit(entry);
    // Only a full page can have more after it; when the last page holds exactly FILTER_ENUM_PAGE
    // entries, one more call returns an empty page.
    if (page.size() != FILTER_ENUM_PAGE) return wfp_code::ok;
  }
}

// Visits the program's filters on both layers for the best-effort sweeps: a layer whose
// enumeration cannot start is passed over when it is the IPv4 one, and ends the sweep when it
// is the IPv6 one.
template <class Visit>
void sweep_own_filters(WfpEngineApi& api, WfpSessionHandle session, Visit&& visit) {
  for (const Guid& layer : CONNECT_LAYERS) {
    WfpEnumHandle handle;
    if (api.filter_create_enum_handle(session, own_filters_template(layer), handle) != wfp_code::ok) {
      if (layer == LAYER_ALE_AUTH_CONNECT_V4) continue;
      break;
    }
    // The page status is dropped, so a failed page ends that layer only and the entries visited
    // before it still count.
    read_pages(api, session, handle, visit);
    api.filter_destroy_enum_handle(session, handle);
  }
}

std::uint64_t count_of(const std::expected<std::uint64_t, WfpError>& result) { return result ? *result : 0; }

}  // namespace

WfpFilterEnumTemplate own_filters_template(const Guid& layer) {
  return WfpFilterEnumTemplate{PROVIDER_KEY, layer, 0xFFFFFFFF};
}

std::expected<std::vector<std::uint64_t>, WfpError> list_own_filter_ids(WfpEngineApi& api, WfpSessionHandle session,
                                                                        std::vector<std::uint64_t> storage) {
  // Clearing keeps the capacity of the storage passed in, so a list of about the same size needs
  // no new memory.
  std::vector<std::uint64_t> ids = std::move(storage);
  ids.clear();
  for (const Guid& layer : CONNECT_LAYERS) {
    WfpEnumHandle handle;
    if (std::uint32_t status = api.filter_create_enum_handle(session, own_filters_template(layer), handle))
      return std::unexpected(WfpError{WfpErrorKind::FilterEnum, status});
    // The ids of both layers go into one list, IPv4 ids first.
    std::uint32_t status = read_pages(api, session, handle, [&](const WfpFilterEntry& e) { ids.push_back(e.id); });
    // The handle is destroyed before the status is checked, so a failed page does not leave it
    // open.
    api.filter_destroy_enum_handle(session, handle);
    if (status != wfp_code::ok) return std::unexpected(WfpError{WfpErrorKind::FilterEnum, status});
  }
  return ids;
}

std::expected<std::uint64_t, WfpError> remove_own_filters(WfpEngine& engine) {
  if (auto opened = open_engine(engine); !opened) return std::unexpected(opened.error());
  WfpEngineApi& api = *engine.api;
  WfpSessionHandle session = *engine.engine;
  if (std::uint32_t status = call_in_turn(engine, [&] { return api.transaction_begin(session); }))
    return std::unexpected(WfpError{WfpErrorKind::TransactionBegin, status});
  auto ids = list_own_filter_ids(api, session);
  if (!ids) {
    api.transaction_abort(session);
    return std::unexpected(ids.error());
  }
  std::uint64_t deleted = 0;
  // A delete that fails is not counted and does not stop the others.
  for (std::uint64_t id : *ids)
    if (api.filter_delete_by_id(session, id) == wfp_code::ok) ++deleted;
  // A failed commit is not aborted, because it has already ended the transaction.
  if (std::uint32_t status = api.transaction_commit(session))
    return std::unexpected(WfpError{WfpErrorKind::TransactionCommit, status});
  // The records are cleared only after a commit, so after a failure they still match the filters
  // in force.
  engine.last_added_ids.clear();
  engine.own_filter_ids->clear();
  return deleted;
}

std::expected<std::uint64_t, WfpError> remove_all_rules(WfpEngineApi* api) {
  // Without an api the call fails as Unsupported, and no session is opened.
  if (!api) return std::unexpected(WfpError{WfpErrorKind::Unsupported, 0});
  WfpSessionHandle session;
  if (std::uint32_t status = api->engine_open(WFP_AUTHN_WINNT, cleanup_session(), session))
    return std::unexpected(WfpError{WfpErrorKind::EngineOpen, status});
  if (std::uint32_t status = api->transaction_begin(session)) {
    // The session was opened here, so it is closed on every path out.
    api->engine_close(session);
    return std::unexpected(WfpError{WfpErrorKind::TransactionBegin, status});
  }
  std::uint64_t deleted = 0;
  sweep_own_filters(*api, session, [&](const WfpFilterEntry& e) {
    if (api->filter_delete_by_id(session, e.id) == wfp_code::ok) ++deleted;
  });
  // The statuses of these deletes are dropped; only the commit decides the result.
  api->sublayer_delete_by_key(session, SUBLAYER_KEY);
  api->provider_delete_by_key(session, PROVIDER_KEY);
  std::uint32_t commit = api->transaction_commit(session);
  // The engine may have taken out filters no enumeration listed (a record it lost): they count.
  if (commit == wfp_code::ok) deleted += api->unlisted_filters_removed(session);
  api->engine_close(session);
  if (commit != wfp_code::ok) return std::unexpected(WfpError{WfpErrorKind::TransactionCommit, commit});
  return deleted;
}

std::uint64_t count_leftover_persistent(WfpEngineApi* api) {
  if (!api) return 0;
  WfpSessionHandle session;
  // A session that cannot open counts as zero leftovers, not as an error.
  if (api->engine_open(WFP_AUTHN_WINNT, probe_session(), session) != wfp_code::ok) return 0;
  std::uint64_t count = 0;
  sweep_own_filters(*api, session, [&](const WfpFilterEntry& e) {
    if (e.filter.persistent) ++count;
  });
  api->engine_close(session);
  return count;
}

std::string remove_all_rules_report(const std::expected<std::uint64_t, WfpError>& result, const WfpEngineApi* api) {
  // A failed result prints a count of 0 and the error after it, for example "removed 0 persistent
  // WFP filters (err: …)".
  return fmt::format("removed {} persistent WFP filters{}", count_of(result),
                     result ? std::string() : " (err: " + to_string(result.error(), api) + ")");
}

std::string removed_persistent_status(const std::expected<std::uint64_t, WfpError>& result, const WfpEngineApi* api) {
  return fmt::format("Removed {} persistent filters{}", count_of(result),
                     result ? std::string() : " (" + to_string(result.error(), api) + ")");
}

std::string removed_leftover_status(const std::expected<std::uint64_t, WfpError>& result) {
  return fmt::format("Removed {} leftover filters{}", count_of(result),
                     result ? std::string() : " (" + to_string(result.error()) + ")");
}

}  // namespace hm
