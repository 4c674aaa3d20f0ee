#pragma once
// What the kernel packet filter must hold for a list of engine filters: the nftables tables,
// their base chains (one per sublayer at the output hook), the interval sets (one per group of
// filters sharing layer, weight, action and application; a very large one split into parts by
// address, each a group of its own) and the rules in first-match order.
// Pure data: building it needs no rights, so the mapping is tested without a kernel.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/wfp_engine_sim.hpp"

namespace hm {

using NftV4Interval = std::pair<std::uint32_t, std::uint32_t>;           // inclusive, host order
using NftV6Interval = std::pair<unsigned __int128, unsigned __int128>;   // inclusive, first byte highest

// One group of filters: one set of remote addresses (unless the filters have no address
// condition), matched by one or two rules.
struct NftGroup {
  std::uint64_t key = 0;     // names the set and the rules' log prefix, stable across commits
  bool v6 = false;
  bool has_addresses = false;  // false: the filters match any remote address
  std::uint32_t mark = 0;      // non-zero: only sockets carrying this mark
  bool block = true;
  std::uint64_t weight = 0;
  std::uint64_t first_id = 0;  // the oldest filter of the group orders equal weights
  // The union of the filters' ranges, sorted, disjoint and not touching.
  std::vector<NftV4Interval> v4;
  std::vector<NftV6Interval> v6_ranges;
  // A part of a split set: the addresses its set may hold, from the first of its first interval
  // to the one before the next part's (an IPv4 address in the low 32 bits). Its rules look an
  // address up only within them, so a connection costs one lookup however many parts there are.
  std::optional<NftV6Interval> span;
  // Which filter a dropped address belongs to: each filter's ranges sorted by start. The parts of
  // a split set share their group's lists.
  struct Owner4 {
    std::uint32_t low, high;
    std::uint64_t id;
  };
  struct Owner6 {
    unsigned __int128 low, high;
    std::uint64_t id;
  };
  std::shared_ptr<std::vector<Owner4>> owners_v4 = std::make_shared<std::vector<Owner4>>();
  std::shared_ptr<std::vector<Owner6>> owners_v6 = std::make_shared<std::vector<Owner6>>();
  std::uint64_t any_owner = 0;  // the filter without address condition (lowest id)
  // The set goes by its second name (see name_sets_for_rule_switch).
  bool second_name = false;

  std::string set_name() const;    // "g<16 hex digits>" plus "4" or "6", and "b" by its second name
  std::string log_prefix() const;  // "hm <16 hex digits>"
  // The filter that holds `address` (4 or 16 bytes, network order), or 0.
  std::uint64_t owner_of(std::span<const std::uint8_t> address) const;
};

// One sublayer: a base chain whose rules are its groups in order.
struct NftChain {
  std::string name;
  std::int32_t priority = 0;
  std::vector<NftGroup> groups;  // descending weight, then oldest first
};

struct NftTable {
  std::string name;
  // Only the netlink socket that made it (or took it over) may change it, and it vanishes with
  // that socket unless `outlives_owner`: it then stays, for anyone to take over.
  bool owned = false;
  bool outlives_owner = false;
  std::vector<NftChain> chains;
  bool empty() const { return chains.empty(); }
};

// Persistent filters live in a table that outlives the process; every other filter in one the
// process owns, so that nothing is left behind when it dies.
inline constexpr std::string_view NFT_PERSISTENT_TABLE = "harrowmark";
inline constexpr std::string_view NFT_SESSION_TABLE = "harrowmark_session";
// While the persistent table changes between owned and open (which the kernel cannot do in
// place), a copy of it under this name blocks what it blocks.
inline constexpr std::string_view NFT_SWITCH_TABLE = "harrowmark_switch";

struct NftRuleset {
  NftTable persistent;
  NftTable session;
};

// The application mark of an app-id condition; 0 when it has none (the filter can then never
// match, as no socket carries mark 0 as an application's).
using NftMarkOf = std::function<std::uint32_t(std::span<const std::uint8_t> app_id)>;

NftRuleset build_nft_ruleset(std::span<const WfpEngineSim::CommittedFilter> filters, const NftMarkOf& mark_of);

// Builds the model of each commit from the one before: a commit that changes a few filters of
// hundreds of thousands builds again only the groups those filters are in, and the rest are the
// last model's. Each build equals `build_nft_ruleset` of the same filters. It relies on a filter
// id naming one filter for good, as the engine gives them.
class NftModelBuilder {
 public:
  NftModelBuilder();
  ~NftModelBuilder();
  NftModelBuilder(const NftModelBuilder&) = delete;
  NftModelBuilder& operator=(const NftModelBuilder&) = delete;

  NftRuleset build(std::span<const WfpEngineSim::CommittedFilter> filters, const NftMarkOf& mark_of);
  // The next build starts from nothing: for ids of another engine record.
  void forget();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Gives the sets of `wanted` the names the kernel holds them under in `held`. Where a chain's
// rules change, a set that is to hold intervals it does not hold yet takes its other name, so
// that it is made and filled before the batch that switches the rules: rules switched in the
// batch that adds ranges to the sets they look up let connections to those ranges through for a
// moment, and a staying address that moves between sets would get through.
void name_sets_for_rule_switch(NftTable& wanted, const NftTable& held);

// The chain's rules as the kernel sees them (each group's key, and the span of a part), for
// comparing two rule lists without the sets.
std::vector<std::uint64_t> rule_signature(const NftChain& chain);

}  // namespace hm
