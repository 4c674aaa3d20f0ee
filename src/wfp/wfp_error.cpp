/*
 * Turns `WfpError` values and the persistence mode into display text. `failed_call` names the
 * engine function whose status each error kind carries, and the overload taking an api prefers
 * that api's own text for the status.
 */
#include "wfp/wfp_error.hpp"

#include <fmt/format.h>

#include "platform/wfp_engine.hpp"

namespace hm {

namespace {

std::string_view failed_call(WfpErrorKind kind) {
  switch (kind) {
    // `Unsupported` has no call behind it; `to_string` answers for it before `failed_call` is
    // reached.
    case WfpErrorKind::Unsupported: break;
    case WfpErrorKind::EngineOpen: return "FwpmEngineOpen0";
    case WfpErrorKind::ProviderAdd: return "FwpmProviderAdd0";
    case WfpErrorKind::SubLayerAdd: return "FwpmSubLayerAdd0";
    case WfpErrorKind::TransactionBegin: return "FwpmTransactionBegin0";
    case WfpErrorKind::FilterAdd: return "FwpmFilterAdd0";
    case WfpErrorKind::TransactionCommit: return "FwpmTransactionCommit0";
    case WfpErrorKind::FilterEnum: return "FwpmFilterEnum0";
    case WfpErrorKind::NetEventSubscribe: return "FwpmNetEventSubscribe0";
  }
  // This is reached for `Unsupported` or for a value outside the enum, which gives an empty call
  // name.
  return {};
}

}  // namespace

std::string to_string(const WfpError& error) {
  if (error.kind == WfpErrorKind::Unsupported) return "WFP not supported on this platform";
  // For example, `FilterAdd` with status 5 gives "FwpmFilterAdd0 failed: 0x00000005".
  return fmt::format("{} failed: 0x{:08X}", failed_call(error.kind), error.status);
}

std::string to_string(const WfpError& error, const WfpEngineApi* api) {
  if (api)
    if (std::string text = api->failure_text(error.status); !text.empty()) return text;
  return to_string(error);
}

FilterMode filter_mode(bool persistent) { return persistent ? FilterMode::Persistent : FilterMode::Dynamic; }

std::string_view to_string(FilterMode mode) { return mode == FilterMode::Persistent ? "Persistent" : "Dynamic"; }

}  // namespace hm
