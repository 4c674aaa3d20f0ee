/*
 * Builds nf_tables netlink batches and sends them over a netfilter netlink socket, and queries the
 * kernel for tables, chains, sets, rules, set elements and the ruleset generation. NftBatch
 * appends messages into one growing byte buffer, each with the next sequence number and an ack
 * request. Its higher-level methods (add_whole_table, sync_table, repair_table and the smaller
 * pieces) combine the table, set, element, chain and rule message builders in an order the kernel
 * accepts at every step. NftSocket::send finishes a batch, sends it in one write and counts the
 * acks against the batch's message count. The query methods go through ask, which reads answers
 * until the one matching its request ends.
 */
#include "service/nft/nft_netlink.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <span>

#include "platform/linux/errno_text.hpp"
#include "service/nft/netlink_buffer.hpp"
#include "service/nft/nftnl_owned.hpp"

namespace hm {

namespace {

// The largest message other than element lists (a table, chain, set or rule message).
constexpr std::size_t SMALL_MESSAGE_ROOM = 8192;
// Elements per element message: the element list is one attribute, whose length is 16 bits.
constexpr std::size_t ELEMENTS_PER_MESSAGE = 1500;
// The most one element takes in a message (an IPv6 end element: nests, key and flags).
constexpr std::size_t ELEMENT_BYTES = 40;
// Every message asks for an ack; a batch's answers are small with NETLINK_CAP_ACK.
constexpr int RECEIVE_BUFFER_BYTES = 8 << 20;

// State bits compared by the first rule of every chain: a packet of an established or related
// connection has one of them set.
constexpr std::uint32_t CT_STATE_ESTABLISHED = 0x2;
constexpr std::uint32_t CT_STATE_RELATED = 0x4;
// The stamp set's key: two marks (nftables' type 19), eight bytes.
constexpr std::uint32_t STAMP_KEY_TYPE = 19 << 6 | 19;
// The stamp set's key is one 64-bit stamp, written big-endian by stamp_table and read back the
// same way by stamp_of.
constexpr std::uint32_t STAMP_KEY_BYTES = 8;

// The kernel keeps an owned table with this flag when its socket closes (NFT_TABLE_F_PERSIST,
// Linux 6.9; this system's headers predate it).
constexpr std::uint32_t TABLE_F_OUTLIVES_OWNER = 0x4;

using Table = Owned<nftnl_table, nftnl_table_free>;
using Chain = Owned<nftnl_chain, nftnl_chain_free>;
using Set = Owned<nftnl_set, nftnl_set_free>;
using Rule = Owned<nftnl_rule, nftnl_rule_free>;

// The start and end elements of intervals in address order, each given to `put` as its key
// bytes (network order) and whether it ends an interval (its key is the first address after).
// An interval that runs to the last address has no end element.
template <class Put>
void for_each_element(std::span<const NftV4Interval> intervals, Put&& put) {
  for (const auto& [low, high] : intervals) {
    std::uint32_t be = htonl(low);
    put(reinterpret_cast<const std::uint8_t*>(&be), false);
    if (high == 0xFFFFFFFFu) continue;
    be = htonl(high + 1);
    put(reinterpret_cast<const std::uint8_t*>(&be), true);
  }
}

// An address in network order: 16 bytes, of which an IPv4 address takes the last 4.
std::array<std::uint8_t, 16> address_bytes(unsigned __int128 v) {
  std::array<std::uint8_t, 16> b{};
  // Fills from the last byte upward, so the lowest 8 bits of v land in b[15]; 0x0A000001 becomes
  // twelve zero bytes then 0A 00 00 01, which is why IPv4 callers use the last 4 bytes.
  for (int i = 15; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

// The IPv6 form: the same start and end elements from 16-byte keys, again without an end element
// for an interval that reaches the all-ones address.
template <class Put>
void for_each_element(std::span<const NftV6Interval> intervals, Put&& put) {
  for (const auto& [low, high] : intervals) {
    put(address_bytes(low).data(), false);
    if (high == ~static_cast<unsigned __int128>(0)) continue;
    put(address_bytes(high + 1).data(), true);
  }
}

// Counts the elements for_each_element produces: two per interval, one fewer when the last
// interval runs to the top address. Only the last can, as intervals are sorted and disjoint; 3
// intervals, the last ending at the maximum, give 5.
template <class Interval>
std::size_t element_count(std::span<const Interval> intervals) {
  std::size_t count = intervals.size() * 2;
  if (!intervals.empty() && intervals.back().second == std::numeric_limits<decltype(intervals.back().second)>::max())
    --count;
  return count;
}

// The intervals of `from` that `other` does not hold exactly (both sorted and disjoint).
template <class Interval>
std::vector<Interval> intervals_not_in(const std::vector<Interval>& from, const std::vector<Interval>& other) {
  std::vector<Interval> out;
  // Pairs compare whole, so an interval whose end moved counts as gone and as new: old
  // {[1,5],[10,20]} and new {[1,5],[10,25]} give [10,20] here and [10,25] the other way round.
  std::set_difference(from.begin(), from.end(), other.begin(), other.end(), std::back_inserter(out));
  return out;
}

// The rule takes the expression; the caller keeps no handle to free.
void add_expr(nftnl_rule* rule, nftnl_expr* expr) { nftnl_rule_add_expr(rule, expr); }

// Loads a meta key into register 1, where compare reads it.
nftnl_expr* meta_load(std::uint32_t key) {
  nftnl_expr* e = nftnl_expr_alloc("meta");
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
  return e;
}

// Compares register 1 with `size` bytes at `data`; the rule breaks off at the first comparison
// that fails.
nftnl_expr* compare(std::uint32_t op, const void* data, std::uint32_t size) {
  nftnl_expr* e = nftnl_expr_alloc("cmp");
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
  nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, size);
  return e;
}

// An immediate verdict; its rule ends there for a packet that reached it.
nftnl_expr* verdict(int code) {
  nftnl_expr* e = nftnl_expr_alloc("immediate");
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<std::uint32_t>(code));
  return e;
}

}  // namespace

// Starts every batch with the batch-begin message. Its length is kept in begin_bytes_ so
// take_messages can strip it and the messages can be appended into another batch that has its own
// begin.
NftBatch::NftBatch() {
  buffer_.resize(std::size_t{1} << 16);
  nftnl_batch_begin(room(SMALL_MESSAGE_ROOM), seq_++);
  used_ += MNL_ALIGN(reinterpret_cast<nlmsghdr*>(buffer_.data())->nlmsg_len);
  begin_bytes_ = used_;
}

// Moves the messages out, without the begin message and without an end (finish was not called).
// set_ids is the highest set id used, so a batch that appends them goes on numbering above it. The
// batch is left without its buffer.
NftMessages NftBatch::take_messages() && {
  NftMessages out;
  out.bytes = std::move(buffer_);
  out.bytes.resize(used_);
  out.bytes.erase(out.bytes.begin(), out.bytes.begin() + static_cast<std::ptrdiff_t>(begin_bytes_));
  out.count = messages_;
  out.set_ids = next_set_id_ - 1;
  return out;
}

// The messages keep the sequence numbers they were built with: the kernel answers each one, and
// only the number of answers is counted.
void NftBatch::append(const NftMessages& messages) {
  // SMALL_MESSAGE_ROOM more, so the next message built after these fits without another
  // reallocation.
  reserve(messages.bytes.size() + SMALL_MESSAGE_ROOM);
  std::copy(messages.bytes.begin(), messages.bytes.end(), room(messages.bytes.size()));
  used_ += messages.bytes.size();
  messages_ += messages.count;
  next_set_id_ = std::max(next_set_id_, messages.set_ids + 1);
  log_.push_back(fmt::format("kept {} messages", messages.count));
}

// Returns where the next message starts, growing the buffer so `size` bytes fit. A later call may
// reallocate, so a header pointer from here stays valid only until the next room or reserve call;
// each builder asks once, for the most its message can take.
char* NftBatch::room(std::size_t size) {
  if (buffer_.size() < used_ + size) buffer_.resize(used_ + size);
  return buffer_.data() + used_;
}

// Only reserves capacity; the size changes in room. Example: 100000 bytes used, capacity 131072,
// 50000 more asked for, gives max(150000, 196608) = 196608.
void NftBatch::reserve(std::size_t more) {
  // Grown by half at least, so batches built piece by piece do not copy themselves often.
  if (buffer_.capacity() < used_ + more) buffer_.reserve(std::max(used_ + more, buffer_.capacity() * 3 / 2));
}

// Makes the message at used_ part of the batch: used_ passes it, padded to netlink alignment, and
// the message count grows by one.
void NftBatch::commit_message(void* header) {
  auto* nlh = static_cast<nlmsghdr*>(header);
  used_ += MNL_ALIGN(nlh->nlmsg_len);
  ++messages_;
}

// Tables are always of the inet family. Only NEWTABLE carries flags, so a DELTABLE names the table
// alone.
void NftBatch::table_message(int type, const NftTable& table) {
  Table t(nftnl_table_alloc());
  nftnl_table_set_str(t.ptr, NFTNL_TABLE_NAME, table.name.c_str());
  nftnl_table_set_u32(t.ptr, NFTNL_TABLE_FAMILY, NFPROTO_INET);
  // An owned table is tied to this socket; with the outlives flag as well the kernel keeps it
  // after the socket closes. A table not owned gets flags 0.
  if (type == NFT_MSG_NEWTABLE)
    nftnl_table_set_u32(t.ptr, NFTNL_TABLE_FLAGS,
                        table.owned ? NFT_TABLE_F_OWNER | (table.outlives_owner ? TABLE_F_OUTLIVES_OWNER : 0) : 0);
  std::uint16_t flags = NLM_F_ACK | (type == NFT_MSG_NEWTABLE ? NLM_F_CREATE : 0);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(room(SMALL_MESSAGE_ROOM), static_cast<std::uint16_t>(type), NFPROTO_INET,
                                        flags, seq_++);
  nftnl_table_nlmsg_build_payload(nlh, t.ptr);
  commit_message(nlh);
  log_.push_back(fmt::format("{} {}", type == NFT_MSG_NEWTABLE ? "newtable" : "deltable", table.name));
}

// `group` is read only for NEWSET, so a DELSET can pass null.
void NftBatch::set_message(int type, const std::string& table, const NftGroup* group, const std::string& name) {
  Set s(nftnl_set_alloc());
  nftnl_set_set_str(s.ptr, NFTNL_SET_TABLE, table.c_str());
  nftnl_set_set_str(s.ptr, NFTNL_SET_NAME, name.c_str());
  nftnl_set_set_u32(s.ptr, NFTNL_SET_FAMILY, NFPROTO_INET);
  // Every set made here is an interval set keyed by one address, 16 bytes for IPv6 and 4 for IPv4.
  if (type == NFT_MSG_NEWSET) {
    nftnl_set_set_u32(s.ptr, NFTNL_SET_KEY_LEN, group->v6 ? 16 : 4);
    nftnl_set_set_u32(s.ptr, NFTNL_SET_KEY_TYPE, group->v6 ? 8 : 7);  // ipv6_addr, ipv4_addr
    nftnl_set_set_u32(s.ptr, NFTNL_SET_FLAGS, NFT_SET_INTERVAL);
    // Each new set gets an id not used before in this batch nor in messages appended to it.
    nftnl_set_set_u32(s.ptr, NFTNL_SET_ID, next_set_id_++);
  }
  std::uint16_t flags = NLM_F_ACK | (type == NFT_MSG_NEWSET ? NLM_F_CREATE : 0);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(room(SMALL_MESSAGE_ROOM), static_cast<std::uint16_t>(type), NFPROTO_INET,
                                        flags, seq_++);
  nftnl_set_nlmsg_build_payload(nlh, s.ptr);
  commit_message(nlh);
  log_.push_back(fmt::format("{} {}", type == NFT_MSG_NEWSET ? "newset" : "delset", name));
}

// Writes `total` elements as the `visit` callback hands them over, in messages of at most
// ELEMENTS_PER_MESSAGE elements each; with none, nothing is written or logged.
template <class Visit>
void NftBatch::element_list(int type, const std::string& table, const std::string& set, std::size_t key_size,
                            std::size_t total, Visit&& visit) {
  if (total == 0) return;
  // Room for every message of the list at once, so the buffer grows once, not message by message.
  reserve(total * ELEMENT_BYTES + (total / ELEMENTS_PER_MESSAGE + 1) * SMALL_MESSAGE_ROOM);
  nlmsghdr* nlh = nullptr;
  nlattr* list_nest = nullptr;
  std::size_t in_message = 0;
  // Ends the element list nest and the message, so the next element opens a new message with the
  // table and set names again.
  auto close = [&] {
    mnl_attr_nest_end(nlh, list_nest);
    commit_message(nlh);
    nlh = nullptr;
    in_message = 0;
  };
  visit([&](const std::uint8_t* bytes, bool end) {
    if (!nlh) {
      // Room for a full message at once: 8192 + 1500 × 40 = 68192 bytes, so the header pointer
      // stays valid while elements are added. The 1500 × 40 = 60000 bytes of elements stay under
      // the 65535 an attribute length allows.
      nlh = nftnl_nlmsg_build_hdr(room(SMALL_MESSAGE_ROOM + ELEMENTS_PER_MESSAGE * ELEMENT_BYTES),
                                  static_cast<std::uint16_t>(type), NFPROTO_INET,
                                  NLM_F_ACK | (type == NFT_MSG_NEWSETELEM ? NLM_F_CREATE : 0), seq_++);
      mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, table.c_str());
      mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set.c_str());
      list_nest = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
    }
    nlattr* elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
    nlattr* key = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_KEY);
    mnl_attr_put(nlh, NFTA_DATA_VALUE, key_size, bytes);
    mnl_attr_nest_end(nlh, key);
    // Only end elements carry the flag; a start element has no flags attribute.
    if (end) mnl_attr_put_u32(nlh, NFTA_SET_ELEM_FLAGS, htonl(NFT_SET_ELEM_INTERVAL_END));
    mnl_attr_nest_end(nlh, elem);
    if (++in_message == ELEMENTS_PER_MESSAGE) close();
  });
  // Closes the last, partly filled message.
  if (nlh) close();
  log_.push_back(fmt::format("{} {} {}", type == NFT_MSG_NEWSETELEM ? "newsetelem" : "delsetelem", set, total));
}

template <class Interval>
void NftBatch::element_messages(int type, const std::string& table, const std::string& set,
                                std::span<const Interval> intervals) {
  // The key size follows the interval type alone: 16 bytes for IPv6 intervals, 4 for IPv4.
  const std::size_t key_size = std::is_same_v<Interval, NftV6Interval> ? 16 : 4;
  element_list(type, table, set, key_size, element_count(intervals),
               [&](auto&& put) { for_each_element(intervals, put); });
}

// Fills group's set. With `flush_first` the set is emptied first; without `old_group` every
// interval is sent with `type`, otherwise only the intervals that differ from `old_group`.
void NftBatch::elements(int type, const std::string& table, const NftGroup& group, bool flush_first,
                        const NftGroup* old_group) {
  const std::string name = group.set_name();
  auto send = [&](int msg_type, auto intervals) { element_messages(msg_type, table, name, intervals); };
  // A DELSETELEM with no element list empties the whole set, so the full list that follows leaves
  // exactly the wanted elements.
  if (flush_first) {
    nlmsghdr* nlh =
        nftnl_nlmsg_build_hdr(room(SMALL_MESSAGE_ROOM), NFT_MSG_DELSETELEM, NFPROTO_INET, NLM_F_ACK, seq_++);
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, table.c_str());
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, name.c_str());
    commit_message(nlh);
    log_.push_back("flushset " + name);
  }
  if (!old_group) {
    if (group.v6) send(type, std::span<const NftV6Interval>(group.v6_ranges));
    else send(type, std::span<const NftV4Interval>(group.v4));
    return;
  }
  // Whole intervals go and come, never single elements: the kernel checks every element against
  // the set as the batch has left it so far, and an element diff can leave an end without its
  // start in between (a range whose start moved onto its old end is refused). Removed intervals
  // first, then the added ones in address order, so the set holds whole, disjoint intervals at
  // every step.
  if (group.v6) {
    // Both lists come from exact interval pairs, so an interval held in both groups is neither
    // deleted nor sent again.
    send(NFT_MSG_DELSETELEM, std::span<const NftV6Interval>(intervals_not_in(old_group->v6_ranges, group.v6_ranges)));
    send(NFT_MSG_NEWSETELEM, std::span<const NftV6Interval>(intervals_not_in(group.v6_ranges, old_group->v6_ranges)));
  } else {
    send(NFT_MSG_DELSETELEM, std::span<const NftV4Interval>(intervals_not_in(old_group->v4, group.v4)));
    send(NFT_MSG_NEWSETELEM, std::span<const NftV4Interval>(intervals_not_in(group.v4, old_group->v4)));
  }
}

// Only NEWCHAIN carries the hook; DELCHAIN names the chain alone.
void NftBatch::chain_message(int type, const std::string& table, const std::string& name) {
  Chain c(nftnl_chain_alloc());
  nftnl_chain_set_str(c.ptr, NFTNL_CHAIN_TABLE, table.c_str());
  nftnl_chain_set_str(c.ptr, NFTNL_CHAIN_NAME, name.c_str());
  nftnl_chain_set_u32(c.ptr, NFTNL_CHAIN_FAMILY, NFPROTO_INET);
  // A base chain on the local output hook, so only packets this host sends pass it; its policy
  // accepts what no rule stops.
  if (type == NFT_MSG_NEWCHAIN) {
    nftnl_chain_set_u32(c.ptr, NFTNL_CHAIN_HOOKNUM, NF_INET_LOCAL_OUT);
    nftnl_chain_set_s32(c.ptr, NFTNL_CHAIN_PRIO, 0);
    nftnl_chain_set_str(c.ptr, NFTNL_CHAIN_TYPE, "filter");
    nftnl_chain_set_u32(c.ptr, NFTNL_CHAIN_POLICY, NF_ACCEPT);
  }
  std::uint16_t flags = NLM_F_ACK | (type == NFT_MSG_NEWCHAIN ? NLM_F_CREATE : 0);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(room(SMALL_MESSAGE_ROOM), static_cast<std::uint16_t>(type), NFPROTO_INET,
                                        flags, seq_++);
  nftnl_chain_nlmsg_build_payload(nlh, c.ptr);
  commit_message(nlh);
  log_.push_back(fmt::format("{} {}", type == NFT_MSG_NEWCHAIN ? "newchain" : "delchain", name));
}

// A DELRULE with no rule handle removes every rule of `chain`, or of the whole table when `chain`
// is null; the log then names the table.
void NftBatch::flush_rules(const std::string& table, const std::string* chain) {
  Rule r(nftnl_rule_alloc());
  nftnl_rule_set_str(r.ptr, NFTNL_RULE_TABLE, table.c_str());
  if (chain) nftnl_rule_set_str(r.ptr, NFTNL_RULE_CHAIN, chain->c_str());
  nftnl_rule_set_u32(r.ptr, NFTNL_RULE_FAMILY, NFPROTO_INET);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(room(SMALL_MESSAGE_ROOM), NFT_MSG_DELRULE, NFPROTO_INET, NLM_F_ACK, seq_++);
  nftnl_rule_nlmsg_build_payload(nlh, r.ptr);
  commit_message(nlh);
  log_.push_back("delrule " + (chain ? *chain : table));
}

// First `ct state established,related accept`, so only new connections are judged; then per
// group in order: its match, and `accept`, or a logged reject (TCP reset for TCP, else ICMP
// administratively prohibited) so the connect fails at once.
void NftBatch::rules(const std::string& table, const NftChain& chain, std::uint16_t log_group) {
  // NLM_F_APPEND puts each rule after the ones before, so rules keep the order they are emitted
  // in.
  auto emit = [&](nftnl_rule* rule, std::string what) {
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(room(SMALL_MESSAGE_ROOM), NFT_MSG_NEWRULE, NFPROTO_INET,
                                          NLM_F_ACK | NLM_F_CREATE | NLM_F_APPEND, seq_++);
    nftnl_rule_nlmsg_build_payload(nlh, rule);
    commit_message(nlh);
    log_.push_back(fmt::format("newrule {} {}", chain.name, what));
  };
  auto new_rule = [&] {
    nftnl_rule* r = nftnl_rule_alloc();
    nftnl_rule_set_str(r, NFTNL_RULE_TABLE, table.c_str());
    nftnl_rule_set_str(r, NFTNL_RULE_CHAIN, chain.name.c_str());
    nftnl_rule_set_u32(r, NFTNL_RULE_FAMILY, NFPROTO_INET);
    return r;
  };
  {
    // Rule owns the nftnl rule and frees it when the block ends, after emit has copied it into the
    // buffer.
    Rule r(new_rule());
    nftnl_expr* ct = nftnl_expr_alloc("ct");
    nftnl_expr_set_u32(ct, NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
    nftnl_expr_set_u32(ct, NFTNL_EXPR_CT_DREG, NFT_REG_1);
    add_expr(r.ptr, ct);
    nftnl_expr* bits = nftnl_expr_alloc("bitwise");
    // state & (ESTABLISHED | RELATED) ^ 0 leaves only those bits, then != 0 accepts; a new
    // connection has neither bit and goes on to the group rules.
    const std::uint32_t mask = CT_STATE_ESTABLISHED | CT_STATE_RELATED, zero = 0;
    nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(bits, NFTNL_EXPR_BITWISE_LEN, 4);
    nftnl_expr_set(bits, NFTNL_EXPR_BITWISE_MASK, &mask, 4);
    nftnl_expr_set(bits, NFTNL_EXPR_BITWISE_XOR, &zero, 4);
    add_expr(r.ptr, bits);
    add_expr(r.ptr, compare(NFT_CMP_NEQ, &zero, 4));
    add_expr(r.ptr, verdict(NF_ACCEPT));
    emit(r.ptr, "established");
  }
  for (const NftGroup& g : chain.groups) {
    const std::string set = g.set_name();
    // The match shared by a group's rules: address family, then the destination address looked up
    // in the group's set when it has addresses, then the mark when it is not zero.
    auto match = [&](nftnl_rule* r) {
      const std::uint8_t family = g.v6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
      add_expr(r, meta_load(NFT_META_NFPROTO));
      add_expr(r, compare(NFT_CMP_EQ, &family, 1));
      if (g.has_addresses) {
        nftnl_expr* load = nftnl_expr_alloc("payload");
        nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
        // The destination address offset in the IPv4 and IPv6 headers.
        nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_OFFSET, g.v6 ? 24 : 16);
        nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_LEN, g.v6 ? 16 : 4);
        nftnl_expr_set_u32(load, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
        add_expr(r, load);
        if (g.span) {
          // Only the part's own addresses are looked up in its set.
          const std::uint32_t size = g.v6 ? 16 : 4;
          // low and high hold the part's bounds as 16 bytes; the last `size` bytes are the address
          // in the width the packet loads.
          const auto low = address_bytes(g.span->first), high = address_bytes(g.span->second);
          const unsigned __int128 last = g.v6 ? ~static_cast<unsigned __int128>(0) : 0xFFFFFFFFu;
          // A bound at the bottom or top of the address space is always met, so its comparison is
          // left out.
          if (g.span->first != 0) add_expr(r, compare(NFT_CMP_GTE, low.data() + 16 - size, size));
          if (g.span->second != last) add_expr(r, compare(NFT_CMP_LTE, high.data() + 16 - size, size));
        }
        nftnl_expr* lookup = nftnl_expr_alloc("lookup");
        nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
        nftnl_expr_set_str(lookup, NFTNL_EXPR_LOOKUP_SET, set.c_str());
        add_expr(r, lookup);
      }
      // The mark is compared as 4 bytes in host order, the way meta mark loads it.
      if (g.mark != 0) {
        add_expr(r, meta_load(NFT_META_MARK));
        add_expr(r, compare(NFT_CMP_EQ, &g.mark, 4));
      }
    };
    // An allowed group has one rule, and its accept ends the chain for a matched packet.
    if (!g.block) {
      Rule r(new_rule());
      match(r.ptr);
      add_expr(r.ptr, verdict(NF_ACCEPT));
      emit(r.ptr, "accept " + g.log_prefix());
      continue;
    }
    // The TCP rule comes first and resets the connection; the second rule, without a protocol
    // test, rejects everything else that matched, TCP having left already.
    for (bool tcp : {true, false}) {
      Rule r(new_rule());
      match(r.ptr);
      if (tcp) {
        const std::uint8_t proto = IPPROTO_TCP;
        add_expr(r.ptr, meta_load(NFT_META_L4PROTO));
        add_expr(r.ptr, compare(NFT_CMP_EQ, &proto, 1));
      }
      nftnl_expr* log = nftnl_expr_alloc("log");
      nftnl_expr_set_u16(log, NFTNL_EXPR_LOG_GROUP, log_group);
      nftnl_expr_set_str(log, NFTNL_EXPR_LOG_PREFIX, g.log_prefix().c_str());
      add_expr(r.ptr, log);
      nftnl_expr* reject = nftnl_expr_alloc("reject");
      nftnl_expr_set_u32(reject, NFTNL_EXPR_REJECT_TYPE, tcp ? NFT_REJECT_TCP_RST : NFT_REJECT_ICMPX_UNREACH);
      // The reset takes no code; the ICMPx rejection carries administratively prohibited, which
      // the kernel turns into the right ICMP or ICMPv6 code.
      nftnl_expr_set_u8(reject, NFTNL_EXPR_REJECT_CODE, tcp ? 0 : NFT_REJECT_ICMPX_ADMIN_PROHIBITED);
      add_expr(r.ptr, reject);
      emit(r.ptr, (tcp ? "reset " : "reject ") + g.log_prefix());
    }
  }
}

// Writes the whole wanted table in order: table, an optional flush of every rule, sets with their
// elements, then chains with their rules. Rules come last so each lookup names a set already made
// in this batch.
void NftBatch::add_whole_table(const NftTable& wanted, bool flush_existing, std::uint16_t log_group,
                               const std::set<std::string>& filled) {
  // The whole table's elements in one buffer, grown once.
  std::size_t total = 0;
  for (const NftChain& chain : wanted.chains)
    for (const NftGroup& g : chain.groups)
      total += g.v6 ? element_count(std::span<const NftV6Interval>(g.v6_ranges))
                    : element_count(std::span<const NftV4Interval>(g.v4));
  // 64 extra small messages cover the table, set, chain and rule messages around the element
  // lists.
  reserve(total * ELEMENT_BYTES + (total / ELEMENTS_PER_MESSAGE + 64) * SMALL_MESSAGE_ROOM);
  table_message(NFT_MSG_NEWTABLE, wanted);
  // Rules go before any set is refilled; when the table was there, flush_existing also empties
  // each set before its elements are sent.
  if (flush_existing) flush_rules(wanted.name, nullptr);
  for (const NftChain& chain : wanted.chains) {
    for (const NftGroup& g : chain.groups) {
      // Sets named in `filled` get neither a set message nor elements here.
      if (!g.has_addresses || filled.contains(g.set_name())) continue;
      set_message(NFT_MSG_NEWSET, wanted.name, &g, g.set_name());
      elements(NFT_MSG_NEWSETELEM, wanted.name, g, flush_existing, nullptr);
    }
  }
  for (const NftChain& chain : wanted.chains) {
    chain_message(NFT_MSG_NEWCHAIN, wanted.name, chain.name);
    rules(wanted.name, chain, log_group);
  }
}

// Brings the table to `wanted`. `present` says whether it exists; `current` is what it is known to
// hold, null when that is unknown.
void NftBatch::sync_table(const NftTable* current, bool present, const NftTable& wanted,
                          const std::vector<std::string>& existing_chains,
                          const std::vector<std::string>& existing_sets, std::uint16_t log_group,
                          const std::set<std::string>& filled) {
  // An empty wanted table is deleted when present and left alone otherwise.
  if (wanted.empty()) {
    if (present) table_message(NFT_MSG_DELTABLE, wanted);
    return;
  }
  std::set<std::string> wanted_chains, wanted_sets;
  for (const NftChain& chain : wanted.chains) {
    wanted_chains.insert(chain.name);
    for (const NftGroup& g : chain.groups)
      if (g.has_addresses) wanted_sets.insert(g.set_name());
  }
  // `present` doubles as flush_existing: an existing table loses its rules and set contents before
  // they are written again.
  if (!present || !current) {
    // Contents unknown: the wanted sets are refilled in place and the rules written again, in
    // one batch, which lets no blocked connection through; what else the table held goes.
    add_whole_table(wanted, present, log_group, filled);
    if (present) delete_unwanted(wanted, existing_chains, existing_sets, nullptr, nullptr);
    return;
  }

  // What the table is known to hold, by set name and chain name; the pointers refer into *current.
  std::map<std::string, const NftGroup*> had_sets;
  std::map<std::string, const NftChain*> had_chains;
  for (const NftChain& chain : current->chains) {
    had_chains[chain.name] = &chain;
    for (const NftGroup& g : chain.groups)
      if (g.has_addresses) had_sets[g.set_name()] = &g;
  }
  // Sets first, so the rules below find them filled; only the changed elements are sent.
  for (const NftChain& chain : wanted.chains) {
    for (const NftGroup& g : chain.groups) {
      if (!g.has_addresses || filled.contains(g.set_name())) continue;
      auto had = had_sets.find(g.set_name());
      if (had == had_sets.end()) {
        set_message(NFT_MSG_NEWSET, wanted.name, &g, g.set_name());
        elements(NFT_MSG_NEWSETELEM, wanted.name, g, false, nullptr);
      } else {
        elements(NFT_MSG_NEWSETELEM, wanted.name, g, false, had->second);
      }
    }
  }
  // A new chain gets its rules; a known one is rewritten only when rule_signature differs, after
  // flushing its rules.
  for (const NftChain& chain : wanted.chains) {
    auto had = had_chains.find(chain.name);
    if (had == had_chains.end()) {
      chain_message(NFT_MSG_NEWCHAIN, wanted.name, chain.name);
      rules(wanted.name, chain, log_group);
    } else if (rule_signature(*had->second) != rule_signature(chain)) {
      flush_rules(wanted.name, &chain.name);
      rules(wanted.name, chain, log_group);
    }
  }
  // A chain's rules go before the chain, since the kernel does not delete a chain that still holds
  // rules.
  for (const auto& [name, chain] : had_chains) {
    if (wanted_chains.contains(name)) continue;
    flush_rules(wanted.name, &name);
    chain_message(NFT_MSG_DELCHAIN, wanted.name, name);
  }
  // Sets are deleted last, after every rule that could look them up has gone.
  for (const auto& [name, group] : had_sets)
    if (!wanted_sets.contains(name)) set_message(NFT_MSG_DELSET, wanted.name, nullptr, name);
}

// Deletes chains and sets of the table that `wanted` does not name. The stamp set always counts as
// wanted. A non-null only_chains or only_sets limits deletion to the names it holds.
void NftBatch::delete_unwanted(const NftTable& wanted, const std::vector<std::string>& chains,
                               const std::vector<std::string>& sets, const std::set<std::string>* only_chains,
                               const std::set<std::string>* only_sets) {
  std::set<std::string> wanted_chains, wanted_sets{std::string(NFT_STAMP_SET)};
  for (const NftChain& chain : wanted.chains) {
    wanted_chains.insert(chain.name);
    for (const NftGroup& g : chain.groups)
      if (g.has_addresses) wanted_sets.insert(g.set_name());
  }
  // Rules first: a rule of another program may name a set of its own in our table.
  for (const std::string& name : chains) {
    if (wanted_chains.contains(name) || (only_chains && !only_chains->contains(name))) continue;
    flush_rules(wanted.name, &name);
    chain_message(NFT_MSG_DELCHAIN, wanted.name, name);
  }
  for (const std::string& name : sets)
    if (!wanted_sets.contains(name) && (!only_sets || only_sets->contains(name)))
      set_message(NFT_MSG_DELSET, wanted.name, nullptr, name);
}

// Puts back what was changed in a table: `chains` and `sets` are rewritten whole, the sets in
// `elements` get only their changed elements back, and unwanted chains and sets among those named
// are deleted.
void NftBatch::repair_table(const NftTable& wanted, const std::set<std::string>& sets,
                            const std::map<std::string, NftElementChange>& elements,
                            const std::set<std::string>& chains, const std::vector<std::string>& existing_chains,
                            const std::vector<std::string>& existing_sets, std::uint16_t log_group) {
  table_message(NFT_MSG_NEWTABLE, wanted);  // also undoes changed table flags (dormant)
  const std::set<std::string> chains_there(existing_chains.begin(), existing_chains.end());
  // Only chains that exist can be flushed; flushing a missing chain would make the kernel refuse
  // the batch.
  for (const NftChain& chain : wanted.chains)
    if (chains.contains(chain.name) && chains_there.contains(chain.name)) flush_rules(wanted.name, &chain.name);
  // Comes after the flushes, so the sets being deleted are looked up by no remaining rule of this
  // table's wanted chains.
  delete_unwanted(wanted, existing_chains, existing_sets, &chains, &sets);
  for (const NftChain& chain : wanted.chains) {
    for (const NftGroup& g : chain.groups) {
      if (!g.has_addresses) continue;
      const std::string name = g.set_name();
      // The set is created if missing and emptied before its elements are written, so it ends
      // exactly as wanted.
      if (sets.contains(name)) {
        set_message(NFT_MSG_NEWSET, wanted.name, &g, name);
        this->elements(NFT_MSG_NEWSETELEM, wanted.name, g, true, nullptr);
      } else if (auto changed = elements.find(name); changed != elements.end()) {
        put_back_elements(wanted.name, g, changed->second);
      }
    }
  }
  // Rebuilt after their sets are filled; chains already there were flushed above, so rules are not
  // written twice.
  for (const NftChain& chain : wanted.chains) {
    if (!chains.contains(chain.name)) continue;
    chain_message(NFT_MSG_NEWCHAIN, wanted.name, chain.name);
    rules(wanted.name, chain, log_group);
  }
}

namespace {

// The interval of `intervals` (sorted, disjoint) that element `e` starts or ends, if any.
template <class Interval>
std::optional<Interval> interval_of(const std::vector<Interval>& intervals, const NftElement& e) {
  using Address = decltype(Interval{}.first);
  // An end element at address 0 would end before the first address, so it belongs to no interval.
  if (e.end && e.address == 0) return std::nullopt;
  // An end element's key is the first address after its interval, so the interval's last address
  // is one lower: end element 21 looks for an interval ending at 20.
  const Address at = static_cast<Address>(e.end ? e.address - 1 : e.address);
  // Finds the last interval starting at or before `at`, the only one that can start or end there.
  auto after = std::upper_bound(intervals.begin(), intervals.end(), at,
                                [](Address a, const Interval& i) { return a < i.first; });
  if (after == intervals.begin()) return std::nullopt;
  const Interval& i = *std::prev(after);
  // A start must match the interval's first address and an end its last, or the element is not one
  // of this interval's.
  if (e.end ? i.second == at : i.first == at) return i;
  return std::nullopt;
}

// Sorts the changes to a set: added elements belonging to no wanted interval go to `unwanted`;
// removed elements of a wanted interval put that whole interval into `lost`.
template <class Interval>
void put_back(const std::vector<Interval>& wanted, const NftElementChange& change, std::vector<NftElement>& unwanted,
              std::vector<Interval>& lost) {
  for (const NftElement& e : change.added)
    if (!interval_of(wanted, e)) unwanted.push_back(e);
  for (const NftElement& e : change.removed)
    if (auto i = interval_of(wanted, e)) lost.push_back(*i);
  // Both a start and an end of the same interval may be lost; sorting then unique keeps it once,
  // in address order.
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
}

}  // namespace

// Puts a set changed elsewhere back to `group`: it deletes what was added outside wanted
// intervals, then sends every wanted interval that lost a start or end again whole.
void NftBatch::put_back_elements(const std::string& table, const NftGroup& group, const NftElementChange& change) {
  const std::string name = group.set_name();
  const std::size_t key_size = group.v6 ? 16 : 4;
  std::vector<NftElement> unwanted;
  // Elements another program added go first, then the intervals it broke come back whole, so
  // the set holds whole intervals at every step.
  auto drop_unwanted = [&] {
    element_list(NFT_MSG_DELSETELEM, table, name, key_size, unwanted.size(), [&](auto&& put) {
      for (const NftElement& e : unwanted) put(address_bytes(e.address).data() + 16 - key_size, e.end);
    });
  };
  // Both branches differ only in the interval type read from the group.
  if (group.v6) {
    std::vector<NftV6Interval> lost;
    put_back(group.v6_ranges, change, unwanted, lost);
    drop_unwanted();
    element_messages(NFT_MSG_NEWSETELEM, table, name, std::span<const NftV6Interval>(lost));
  } else {
    std::vector<NftV4Interval> lost;
    put_back(group.v4, change, unwanted, lost);
    drop_unwanted();
    element_messages(NFT_MSG_NEWSETELEM, table, name, std::span<const NftV4Interval>(lost));
  }
}

// Creating the table before deleting it lets the batch delete it whether or not it existed, since
// deleting a missing table would be refused.
void NftBatch::add_and_delete_table(const NftTable& table) {
  table_message(NFT_MSG_NEWTABLE, table);
  table_message(NFT_MSG_DELTABLE, table);
}

void NftBatch::take_back_table(const NftTable& table) { table_message(NFT_MSG_NEWTABLE, table); }

// Only the name is used: a DELTABLE carries no flags.
void NftBatch::delete_table(const std::string& name) { table_message(NFT_MSG_DELTABLE, NftTable{name, false, false, {}}); }

// Makes the table and its empty address sets without elements or chains; add_set_elements and
// add_chains fill them in later batches.
void NftBatch::create_table_and_sets(const NftTable& wanted) {
  table_message(NFT_MSG_NEWTABLE, wanted);
  for (const NftChain& chain : wanted.chains)
    for (const NftGroup& g : chain.groups)
      if (g.has_addresses) set_message(NFT_MSG_NEWSET, wanted.name, &g, g.set_name());
}

// Sends intervals first to first + count of the group's list; the range must lie within it.
void NftBatch::add_set_elements(const std::string& table, const NftGroup& group, std::size_t first,
                                std::size_t count) {
  if (group.v6) element_messages(NFT_MSG_NEWSETELEM, table, group.set_name(),
                                 std::span<const NftV6Interval>(group.v6_ranges).subspan(first, count));
  else element_messages(NFT_MSG_NEWSETELEM, table, group.set_name(),
                        std::span<const NftV4Interval>(group.v4).subspan(first, count));
}

void NftBatch::add_set(const std::string& table, const NftGroup& group) {
  set_message(NFT_MSG_NEWSET, table, &group, group.set_name());
}

void NftBatch::delete_set(const std::string& table, const std::string& name) {
  set_message(NFT_MSG_DELSET, table, nullptr, name);
}

// Writes every wanted chain with its rules; the sets they look up are expected to exist by then.
void NftBatch::add_chains(const NftTable& wanted, std::uint16_t log_group) {
  for (const NftChain& chain : wanted.chains) {
    chain_message(NFT_MSG_NEWCHAIN, wanted.name, chain.name);
    rules(wanted.name, chain, log_group);
  }
}

// Creates the stamp set if missing and leaves it holding one element, the stamp.
void NftBatch::stamp_table(const std::string& table, std::uint64_t stamp) {
  const std::string name(NFT_STAMP_SET);
  Set s(nftnl_set_alloc());
  nftnl_set_set_str(s.ptr, NFTNL_SET_TABLE, table.c_str());
  nftnl_set_set_str(s.ptr, NFTNL_SET_NAME, name.c_str());
  nftnl_set_set_u32(s.ptr, NFTNL_SET_FAMILY, NFPROTO_INET);
  nftnl_set_set_u32(s.ptr, NFTNL_SET_KEY_LEN, STAMP_KEY_BYTES);
  nftnl_set_set_u32(s.ptr, NFTNL_SET_KEY_TYPE, STAMP_KEY_TYPE);
  nftnl_set_set_u32(s.ptr, NFTNL_SET_ID, next_set_id_++);
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(room(SMALL_MESSAGE_ROOM), NFT_MSG_NEWSET, NFPROTO_INET,
                                        NLM_F_ACK | NLM_F_CREATE, seq_++);
  nftnl_set_nlmsg_build_payload(nlh, s.ptr);
  commit_message(nlh);
  std::array<std::uint8_t, STAMP_KEY_BYTES> key{};
  // Big-endian: stamp 258 gives the key 00 00 00 00 00 00 01 02.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(stamp >> (8 * (key.size() - 1 - i)));
  // The empty DELSETELEM clears the stamp set first, so an older stamp does not remain beside the
  // new one.
  for (int type : {NFT_MSG_DELSETELEM, NFT_MSG_NEWSETELEM}) {
    nlh = nftnl_nlmsg_build_hdr(room(SMALL_MESSAGE_ROOM), static_cast<std::uint16_t>(type), NFPROTO_INET,
                                NLM_F_ACK | (type == NFT_MSG_NEWSETELEM ? NLM_F_CREATE : 0), seq_++);
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, table.c_str());
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, name.c_str());
    if (type == NFT_MSG_NEWSETELEM) {  // the DELSETELEM without elements empties the set
      nlattr* list = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
      nlattr* elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
      nlattr* k = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_KEY);
      mnl_attr_put(nlh, NFTA_DATA_VALUE, key.size(), key.data());
      mnl_attr_nest_end(nlh, k);
      mnl_attr_nest_end(nlh, elem);
      mnl_attr_nest_end(nlh, list);
    }
    commit_message(nlh);
  }
  log_.push_back(fmt::format("stamp {} {}", table, stamp));
}

// Writes the batch-end message at used_ without counting it, and returns the whole buffer from the
// begin message on.
const char* NftBatch::finish(std::size_t& size) {
  nftnl_batch_end(room(SMALL_MESSAGE_ROOM), seq_++);
  // The returned size includes the end message, which used_ does not.
  size = used_ + MNL_ALIGN(reinterpret_cast<nlmsghdr*>(buffer_.data() + used_)->nlmsg_len);
  return buffer_.data();
}

// ---- The socket ----

std::optional<NftGeneration> parse_generation(const nlmsghdr* message) {
  // A netlink type holds the subsystem in its high byte and the message in its low byte; only an
  // nf_tables new-generation message is read.
  if ((message->nlmsg_type & 0xFF) != NFT_MSG_NEWGEN || (message->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES)
    return std::nullopt;
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) return std::nullopt;
  // Attributes by type; a type past NFTA_GEN_MAX is ignored, and a repeated type keeps its last
  // copy.
  const nlattr* attrs[NFTA_GEN_MAX + 1] = {};
  mnl_attr_parse(
      message, sizeof(nfgenmsg),
      [](const nlattr* attr, void* data) {
        int type = mnl_attr_get_type(attr);
        if (type >= 0 && type <= NFTA_GEN_MAX) static_cast<const nlattr**>(data)[type] = attr;
        return MNL_CB_OK;
      },
      attrs);
  // The generation id is required and must be 4 bytes; the pid and process name are optional.
  if (!attrs[NFTA_GEN_ID] || mnl_attr_get_payload_len(attrs[NFTA_GEN_ID]) != 4) return std::nullopt;
  NftGeneration out;
  out.id = ntohl(mnl_attr_get_u32(attrs[NFTA_GEN_ID]));
  if (attrs[NFTA_GEN_PROC_PID] && mnl_attr_get_payload_len(attrs[NFTA_GEN_PROC_PID]) == 4)
    out.pid = ntohl(mnl_attr_get_u32(attrs[NFTA_GEN_PROC_PID]));
  // The name may come without a terminating zero, so strnlen stops at the attribute's length.
  if (attrs[NFTA_GEN_PROC_NAME]) {
    auto* text = static_cast<const char*>(mnl_attr_get_payload(attrs[NFTA_GEN_PROC_NAME]));
    out.process.assign(text, strnlen(text, mnl_attr_get_payload_len(attrs[NFTA_GEN_PROC_NAME])));
  }
  return out;
}

// Opens and binds a netfilter netlink socket; the kernel picks the port id.
std::expected<std::unique_ptr<NftSocket>, std::string> NftSocket::open() {
  mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
  if (!socket) return std::unexpected("netlink socket: " + errno_text(errno));
  // The socket is closed on a failed bind; errno is saved first so the close cannot change the
  // message.
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    int error = errno;
    mnl_socket_close(socket);
    return std::unexpected("netlink bind: " + errno_text(error));
  }
  int on = 1;
  int fd = mnl_socket_get_fd(socket);
  // Acks without the request echoed, and the kernel's own words on errors.
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  // A large receive buffer, since every message of a batch asks for an ack.
  size_receive_buffer(fd, RECEIVE_BUFFER_BYTES);
  auto out = std::unique_ptr<NftSocket>(new NftSocket(socket));
  return out;
}

// The port id is read once, from the bound socket.
NftSocket::NftSocket(mnl_socket* socket) : socket_(socket), port_id_(mnl_socket_get_portid(socket)) {}

NftSocket::~NftSocket() { mnl_socket_close(socket_); }

void NftSocket::shrink_receive_buffer(int bytes) {
  setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Sends the finished batch and reads back every answer. It fails on a send error, a refused
// message, a receive error, or an ack count different from acks_expected.
std::expected<void, NftSendError> NftSocket::send(NftBatch& batch) {
  std::size_t size = 0;
  const char* data = batch.finish(size);
  const int fd = mnl_socket_get_fd(socket_);
  // The whole batch goes in one message: the kernel applies it only when it sees its end.
  int send_buffer = static_cast<int>(std::min<std::size_t>(size + (1 << 16), 1u << 30));
  // SO_SNDBUFFORCE passes the system limit but needs privilege; without it, plain SO_SNDBUF is
  // tried, whose result is not checked.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (sent < 0) return std::unexpected(NftSendError{"netlink send: " + errno_text(errno)});
  if (static_cast<std::size_t>(sent) != size) return std::unexpected(NftSendError{"netlink send: short write"});

  // The kernel handles a batch inside the send: every answer is queued by now.
  std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE * 4);
  std::size_t acks = 0;
  std::optional<NftSendError> failure;
  while (true) {
    // Several answers may come in one read; the inner loop walks each message in it.
    ssize_t got = recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // ENOBUFS: answers were lost, an error may have been among them, and the kernel may have
      // applied the batch all the same. The answers still queued are read on, so the next
      // question finds room for its answer.
      if (!failure) failure = NftSendError{"netlink receive: " + errno_text(errno), errno == ENOBUFS};
      if (errno == ENOBUFS) continue;
      break;
    }
    auto* nlh = reinterpret_cast<const nlmsghdr*>(answer.data());
    int left = static_cast<int>(got);
    while (mnl_nlmsg_ok(nlh, left)) {
      // Acks and refusals both arrive as NLMSG_ERROR; an error of 0 is an ack.
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        // A refusal takes the place of an earlier lost-answers failure, since it says more; any
        // other first failure is kept.
        if (err->error == 0) ++acks;
        else if (!failure || failure->answers_lost)
          failure = NftSendError{fmt::format("nftables refused message {}: {}", nlh->nlmsg_seq, errno_text(-err->error))};
      }
      nlh = mnl_nlmsg_next(nlh, &left);
    }
  }
  // A failure wins over the count, so a refused batch is reported by its error, not by a short
  // count.
  if (failure) return std::unexpected(*failure);
  if (acks != batch.acks_expected())
    return std::unexpected(
        NftSendError{fmt::format("nftables acknowledged {} of {} messages", acks, batch.acks_expected())});
  return {};
}

// Sends one request and reads until its answer ends. Returns true on NLMSG_DONE or an ack, false
// on ENOENT, an error otherwise; every other message of this sequence goes to `each`.
template <class Each>
std::expected<bool, std::string> NftSocket::ask(nlmsghdr* request, Each&& each) {
  const std::uint32_t seq = request->nlmsg_seq;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0)
    return std::unexpected("netlink send: " + errno_text(errno));
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
  while (true) {
    ssize_t got = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (got < 0) return std::unexpected("netlink receive: " + errno_text(errno));
    auto* msg = reinterpret_cast<const nlmsghdr*>(buffer.data());
    int left = static_cast<int>(got);
    for (; mnl_nlmsg_ok(msg, left); msg = mnl_nlmsg_next(msg, &left)) {
      // Answers with another sequence number are skipped, so answers left from an earlier request
      // do not end this one.
      if (msg->nlmsg_seq != seq) continue;  // what an earlier request left
      if (msg->nlmsg_type == NLMSG_DONE) return true;
      if (msg->nlmsg_type == NLMSG_ERROR) {
        int error = -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(msg))->error;
        if (error == 0) return true;
        // ENOENT means the table or set asked about does not exist, which callers treat as absent,
        // not as an error.
        if (error == ENOENT) return false;
        return std::unexpected("nftables query: " + errno_text(error));
      }
      each(msg);
    }
  }
}

// True when table_held finds the table, false when the kernel answers ENOENT.
std::expected<bool, std::string> NftSocket::table_exists(const std::string& name) {
  auto held = table_held(name);
  if (!held) return std::unexpected(held.error());
  return held->has_value();
}

// Reads whether the table exists, and then whether it is owned and outlives its owner. A missing
// flags attribute counts as 0.
std::expected<std::optional<NftTableHeld>, std::string> NftSocket::table_held(const std::string& name) {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  Table t(nftnl_table_alloc());
  nftnl_table_set_str(t.ptr, NFTNL_TABLE_NAME, name.c_str());
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buffer, NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_ACK, seq_++);
  nftnl_table_nlmsg_build_payload(nlh, t.ptr);
  std::optional<std::uint32_t> flags;
  auto found = ask(nlh, [&](const nlmsghdr* msg) {
    Table answer(nftnl_table_alloc());
    // flags is set only by a readable answer; a table that exists but whose answer was never
    // parsed is reported as an error.
    if (nftnl_table_nlmsg_parse(msg, answer.ptr) == 0)
      flags = nftnl_table_is_set(answer.ptr, NFTNL_TABLE_FLAGS) ? nftnl_table_get_u32(answer.ptr, NFTNL_TABLE_FLAGS)
                                                                 : 0;
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  if (!flags) return std::unexpected("nftables query: the table's answer could not be read");
  return NftTableHeld{(*flags & NFT_TABLE_F_OWNER) != 0, (*flags & TABLE_F_OUTLIVES_OWNER) != 0};
}

// Dumps the chains or sets of the family and keeps the names of those in `table`; a dump may
// answer for other tables too.
std::expected<std::vector<std::string>, std::string> NftSocket::dump_names(int type, const std::string& table) {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buffer, static_cast<std::uint16_t>(type), NFPROTO_INET, NLM_F_DUMP, seq_++);
  if (type == NFT_MSG_GETSET) {
    Set s(nftnl_set_alloc());
    nftnl_set_set_str(s.ptr, NFTNL_SET_TABLE, table.c_str());
    nftnl_set_nlmsg_build_payload(nlh, s.ptr);
  } else {
    Chain c(nftnl_chain_alloc());
    nftnl_chain_set_str(c.ptr, NFTNL_CHAIN_TABLE, table.c_str());
    nftnl_chain_nlmsg_build_payload(nlh, c.ptr);
  }
  std::vector<std::string> names;
  // Both strings must be present, and the table must match, before a name is kept.
  auto keep = [&](const char* table_name, const char* name) {
    if (table_name && name && table == table_name) names.emplace_back(name);
  };
  auto done = ask(nlh, [&](const nlmsghdr* msg) {
    // The names live in the parsed object: they are kept before it goes.
    if (type == NFT_MSG_GETSET) {
      Set s(nftnl_set_alloc());
      if (nftnl_set_nlmsg_parse(msg, s.ptr) >= 0)
        keep(nftnl_set_get_str(s.ptr, NFTNL_SET_TABLE), nftnl_set_get_str(s.ptr, NFTNL_SET_NAME));
    } else {
      Chain c(nftnl_chain_alloc());
      if (nftnl_chain_nlmsg_parse(msg, c.ptr) >= 0)
        keep(nftnl_chain_get_str(c.ptr, NFTNL_CHAIN_TABLE), nftnl_chain_get_str(c.ptr, NFTNL_CHAIN_NAME));
    }
  });
  if (!done) return std::unexpected(done.error());
  return names;
}

std::expected<std::vector<std::string>, std::string> NftSocket::chain_names(const std::string& table) {
  return dump_names(NFT_MSG_GETCHAIN, table);
}

std::expected<std::vector<std::string>, std::string> NftSocket::set_names(const std::string& table) {
  return dump_names(NFT_MSG_GETSET, table);
}

// Counts rules per chain for `table`, keyed by chain name; chains without rules do not appear.
std::expected<std::map<std::string, std::size_t>, std::string> NftSocket::rule_counts(const std::string& table) {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  Rule r(nftnl_rule_alloc());
  nftnl_rule_set_str(r.ptr, NFTNL_RULE_TABLE, table.c_str());
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buffer, NFT_MSG_GETRULE, NFPROTO_INET, NLM_F_DUMP, seq_++);
  nftnl_rule_nlmsg_build_payload(nlh, r.ptr);
  std::map<std::string, std::size_t> counts;
  auto done = ask(nlh, [&](const nlmsghdr* msg) {
    Rule got(nftnl_rule_alloc());
    if (nftnl_rule_nlmsg_parse(msg, got.ptr) < 0) return;
    const char* in_table = nftnl_rule_get_str(got.ptr, NFTNL_RULE_TABLE);
    const char* chain = nftnl_rule_get_str(got.ptr, NFTNL_RULE_CHAIN);
    // Rules of other tables in the dump, and rules without table or chain names, are not counted.
    if (in_table && chain && table == in_table) ++counts[chain];
  });
  if (!done) return std::unexpected(done.error());
  return counts;
}

// Reads every element of a set as address and end flag, sorted so element_difference can compare
// it with elements_of(group).
std::expected<std::vector<NftElement>, std::string> NftSocket::elements_of(const std::string& table,
                                                                         const std::string& set) {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  Set s(nftnl_set_alloc());
  nftnl_set_set_str(s.ptr, NFTNL_SET_TABLE, table.c_str());
  nftnl_set_set_str(s.ptr, NFTNL_SET_NAME, set.c_str());
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buffer, NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_DUMP, seq_++);
  nftnl_set_elems_nlmsg_build_payload(nlh, s.ptr);
  std::vector<NftElement> out;
  auto done = ask(nlh, [&](const nlmsghdr* msg) {
    Set got(nftnl_set_alloc());
    if (nftnl_set_elems_nlmsg_parse(msg, got.ptr) < 0) return;
    // append_element adds each element of this answer to `out`.
    nftnl_set_elem_foreach(got.ptr, append_element, &out);
  });
  if (!done) return std::unexpected(done.error());
  std::sort(out.begin(), out.end());
  return out;
}

// Each interval has exactly one start element, so counting elements without the end flag counts
// intervals.
std::expected<std::size_t, std::string> NftSocket::interval_count(const std::string& table, const std::string& set) {
  auto elements = elements_of(table, set);
  if (!elements) return std::unexpected(elements.error());
  return static_cast<std::size_t>(std::ranges::count(*elements, false, &NftElement::end));
}

// Turns a set element into an NftElement: the key bytes, big-endian, become the address. A missing
// key or one longer than 16 bytes is skipped. Returns 0 for every element, skipped or kept.
int append_element(nftnl_set_elem* e, void* elements) {
  std::uint32_t size = 0;
  const auto* key = static_cast<const std::uint8_t*>(nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &size));
  if (!key || size > 16) return 0;
  NftElement element;
  for (std::uint32_t i = 0; i < size; ++i) element.address = element.address << 8 | key[i];
  // An element counts as an end only when its flags attribute is present and has the interval-end
  // bit.
  element.end = nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_FLAGS) &&
                (nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_FLAGS) & NFT_SET_ELEM_INTERVAL_END) != 0;
  static_cast<std::vector<NftElement>*>(elements)->push_back(element);
  return 0;
}

// The elements a group's set should hold, as NftElement values in the same form elements_of(table,
// set) reads back.
std::vector<NftElement> elements_of(const NftGroup& group) {
  std::vector<NftElement> out;
  const std::size_t key_size = group.v6 ? 16 : 4;
  auto put = [&](const std::uint8_t* bytes, bool end) {
    NftElement element{0, end};
    for (std::size_t i = 0; i < key_size; ++i) element.address = element.address << 8 | bytes[i];
    out.push_back(element);
  };
  // Already in order: the group's intervals are sorted and never touch, so each end comes
  // before the next start.
  if (group.v6) for_each_element(std::span<const NftV6Interval>(group.v6_ranges), put);
  else for_each_element(std::span<const NftV4Interval>(group.v4), put);
  return out;
}

// added holds what the kernel has beyond wanted, removed what it lacks; both inputs must be
// sorted, as std::set_difference needs.
NftElementChange element_difference(const std::vector<NftElement>& wanted, const std::vector<NftElement>& held) {
  NftElementChange change;
  std::set_difference(held.begin(), held.end(), wanted.begin(), wanted.end(),
                      std::inserter(change.added, change.added.end()));
  std::set_difference(wanted.begin(), wanted.end(), held.begin(), held.end(),
                      std::inserter(change.removed, change.removed.end()));
  return change;
}

// Reads the stamp from the stamp set. A missing set gives no stamp; with several 8-byte keys the
// last one read wins, and keys of another length are ignored.
std::expected<std::optional<std::uint64_t>, std::string> NftSocket::stamp_of(const std::string& table) {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  const std::string name(NFT_STAMP_SET);
  Set s(nftnl_set_alloc());
  nftnl_set_set_str(s.ptr, NFTNL_SET_TABLE, table.c_str());
  nftnl_set_set_str(s.ptr, NFTNL_SET_NAME, name.c_str());
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buffer, NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_DUMP, seq_++);
  nftnl_set_elems_nlmsg_build_payload(nlh, s.ptr);
  std::optional<std::uint64_t> stamp;
  auto done = ask(nlh, [&](const nlmsghdr* msg) {
    Set got(nftnl_set_alloc());
    if (nftnl_set_elems_nlmsg_parse(msg, got.ptr) < 0) return;
    nftnl_set_elems_iter* it = nftnl_set_elems_iter_create(got.ptr);
    if (!it) return;
    for (nftnl_set_elem* e = nftnl_set_elems_iter_next(it); e; e = nftnl_set_elems_iter_next(it)) {
      std::uint32_t length = 0;
      auto* key = static_cast<const std::uint8_t*>(nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &length));
      if (!key || length != STAMP_KEY_BYTES) continue;
      std::uint64_t value = 0;
      for (std::uint32_t i = 0; i < length; ++i) value = value << 8 | key[i];
      stamp = value;
    }
    nftnl_set_elems_iter_destroy(it);
  });
  if (!done) return std::unexpected(done.error());
  // done is false when the kernel answered ENOENT, so a missing set gives no stamp.
  return *done ? stamp : std::nullopt;
}

// Asks the kernel for the current ruleset generation id; an answer without one is an error.
std::expected<std::uint32_t, std::string> NftSocket::generation() {
  char buffer[MNL_SOCKET_BUFFER_SIZE];
  // The generation belongs to no family, hence AF_UNSPEC.
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buffer, NFT_MSG_GETGEN, AF_UNSPEC, NLM_F_ACK, seq_++);
  std::optional<std::uint32_t> id;
  auto done = ask(nlh, [&](const nlmsghdr* msg) {
    if (auto gen = parse_generation(msg)) id = gen->id;
  });
  if (!done) return std::unexpected(done.error());
  if (!id) return std::unexpected(std::string("nftables gave no generation"));
  return *id;
}

}  // namespace hm
