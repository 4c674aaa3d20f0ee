#include "wfp/filter_set.hpp"

#include <fmt/format.h>

#include "wfp/wfp_session.hpp"

namespace hm {

bool is_v6(FilterKind kind) { return kind == FilterKind::V6Range || kind == FilterKind::V6Any; }
bool is_range(FilterKind kind) { return kind == FilterKind::V4Range || kind == FilterKind::V6Range; }

std::string group_key(const FilterGroup& group) {
  using namespace filter_group;
  struct Key {
    std::string operator()(const Country& g) const { return "c:" + g.code; }
    std::string operator()(const Asn& g) const { return fmt::format("a:{}", g.asn); }
    std::string operator()(const AppBlockAll& g) const { return "ab:" + g.path; }
    std::string operator()(const FolderMember& g) const { return "fb:" + g.folder + ":" + g.member; }
    std::string operator()(const AppPermit& g) const { return "ap:" + g.path + ":" + g.code.value_or(""); }
    std::string operator()(const AllowlistBlock&) const { return "al:block"; }
    std::string operator()(const AllowlistApp& g) const { return "al:app:" + g.path; }
    std::string operator()(const AllowlistPublisher& g) const { return "al:pub:" + g.path; }
    std::string operator()(const AllowlistPrivate&) const { return "al:priv"; }
    std::string operator()(const AlertRemote& g) const { return "alert:" + g.path + ":" + to_string(g.remote); }
    std::string operator()(const PublisherBlock& g) const { return "pb:" + g.path; }
    std::string operator()(const WatchFrozen& g) const { return "wb:" + g.path; }
    std::string operator()(const WatchSnapshot& g) const { return "wp:" + g.path + ":" + to_string(g.remote); }
  };
  return std::visit(Key{}, group);
}

std::array<std::uint8_t, 16> v6_bytes(Uint128 value) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return bytes;
}

Uint128 v6_value(const std::array<std::uint8_t, 16>& bytes) {
  Uint128 value = 0;
  for (std::uint8_t b : bytes) value = value << 8 | b;
  return value;
}

WfpFilter to_wfp_filter(const FilterSpec& spec, bool persistent) {
  WfpFilter filter;
  filter.layer = is_v6(spec.kind) ? LAYER_ALE_AUTH_CONNECT_V6 : LAYER_ALE_AUTH_CONNECT_V4;
  filter.sublayer = SUBLAYER_KEY;
  filter.provider_key = PROVIDER_KEY;
  filter.display_name = spec.name;
  filter.description = spec.name;
  filter.weight = spec.weight;
  filter.persistent = persistent;
  filter.action = WFP_ACTION_BLOCK + static_cast<std::uint32_t>(spec.action);
  if (spec.kind == FilterKind::V4Range)
    filter.conditions.push_back(WfpRemoteRangeV4{spec.v4_first, spec.v4_last});
  else if (spec.kind == FilterKind::V6Range)
    filter.conditions.push_back(WfpRemoteRangeV6{v6_bytes(spec.v6_first), v6_bytes(spec.v6_last)});
  return filter;
}

}  // namespace hm
