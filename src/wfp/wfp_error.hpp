#pragma once
// The error of the whole WFP layer and the persistence mode label, with their display texts.
#include <cstdint>
#include <string>
#include <string_view>

namespace hm {

class WfpEngineApi;

// Which call failed; every kind but `Unsupported` carries the status that call returned.
enum class WfpErrorKind : std::uint8_t {
  Unsupported,
  EngineOpen,
  ProviderAdd,
  SubLayerAdd,
  TransactionBegin,
  FilterAdd,  // also a failed application-id lookup for a filter
  TransactionCommit,
  FilterEnum,  // enumeration handle or page
  NetEventSubscribe,
};

struct WfpError {
  WfpErrorKind kind = WfpErrorKind::Unsupported;
  std::uint32_t status = 0;
  bool operator==(const WfpError&) const = default;
};

// "WFP not supported on this platform", or "{call} failed: 0x{:08X}".
std::string to_string(const WfpError& error);
// The engine's own words for the error's status where `api` has them, else `to_string`.
std::string to_string(const WfpError& error, const WfpEngineApi* api);

enum class FilterMode : std::uint8_t { Dynamic, Persistent };

FilterMode filter_mode(bool persistent);
// "Dynamic" or "Persistent".
std::string_view to_string(FilterMode mode);

}  // namespace hm
