#pragma once
// Talking to nftables over netlink: one socket for the life of the engine (a table it creates
// with the owner flag belongs to this socket), and batches that make the kernel's tables equal
// to a wanted `NftTable`, sending only what differs from what the kernel is known to hold. Each
// table a batch writes gets the batch's stamp (a set of one element), which tells afterwards
// whether the batch took effect.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "service/nft/nft_model.hpp"

struct mnl_socket;
struct nlmsghdr;
struct nftnl_set_elem;

namespace hm {

// One element of an interval set as an announcement names it: its address (an IPv4 one in the
// low 32 bits) and whether it ends an interval.
struct NftElement {
  unsigned __int128 address = 0;
  bool end = false;
  auto operator<=>(const NftElement&) const = default;
};

// The elements another program added to a set and took from it, the net of every change seen.
struct NftElementChange {
  std::set<NftElement> added, removed;
  void add(const NftElement& e) {
    if (!removed.erase(e)) added.insert(e);
  }
  void remove(const NftElement& e) {
    if (!added.erase(e)) removed.insert(e);
  }
};

// For nftnl_set_elem_foreach: appends `e` to the std::vector<NftElement> at `elements`.
int append_element(nftnl_set_elem* e, void* elements);
// The elements whose sets hold `group`'s intervals, sorted.
std::vector<NftElement> elements_of(const NftGroup& group);
// What another program added to a set that holds `held` and took from it, when it should hold
// `wanted` (both sorted).
NftElementChange element_difference(const std::vector<NftElement>& wanted, const std::vector<NftElement>& held);

// Messages of a batch without its frame, kept to be sent again in another batch.
struct NftMessages {
  std::vector<char> bytes;
  std::size_t count = 0;
  std::uint32_t set_ids = 0;  // the set ids they use, from 1
};

// One transaction's messages, in the order the kernel applies them.
class NftBatch {
 public:
  NftBatch();
  bool empty() const { return messages_ == 0; }
  std::size_t messages() const { return messages_; }
  std::size_t bytes() const { return used_; }
  // Appends to this batch what turns `current` (what the kernel holds, when known) into
  // `wanted`. `present`: whether the kernel has the table now. `existing_chains` and
  // `existing_sets`: the names the kernel's table holds, needed only when `current` is unknown.
  // `filled`: sets of `wanted` the kernel's table lacked, filled by earlier batches (see
  // add_set), whose elements this batch leaves as they are.
  void sync_table(const NftTable* current, bool present, const NftTable& wanted,
                  const std::vector<std::string>& existing_chains, const std::vector<std::string>& existing_sets,
                  std::uint16_t log_group, const std::set<std::string>& filled = {});
  // Appends what puts back the parts of table `wanted` that another program changed: the sets
  // `sets` filled again (or deleted when not wanted), the elements of `elements` taken out or
  // put back one by one (a wanted element taken out brings its interval back whole), the
  // chains `chains` with their rules written again (or deleted). `existing_*` as the kernel
  // holds them now.
  void repair_table(const NftTable& wanted, const std::set<std::string>& sets,
                    const std::map<std::string, NftElementChange>& elements, const std::set<std::string>& chains,
                    const std::vector<std::string>& existing_chains, const std::vector<std::string>& existing_sets,
                    std::uint16_t log_group);
  // This batch's messages, taken to be appended to another; and appending such messages.
  NftMessages take_messages() &&;
  void append(const NftMessages& messages);
  // Gives table `table` (written by this batch, not deleted) the stamp `stamp`.
  void stamp_table(const std::string& table, std::uint64_t stamp);
  // Makes table `table` and deletes it again: a batch that changes nothing, and that the kernel
  // refuses when it does not know the table's flags.
  void add_and_delete_table(const NftTable& table);
  // Takes table `table`, which no socket owns, for this one as `table`'s flags say. The kernel
  // refuses a batch that does so and adds a chain to the table: it goes in a batch of its own.
  void take_back_table(const NftTable& table);
  // Deletes table `name` with everything in it.
  void delete_table(const std::string& name);
  // A table the kernel does not hold yet, filled in several batches before the one that adds its
  // rules (so no batch holds all its elements at once): the table with its empty sets, then
  // parts of a set's elements (`count` of its intervals from `first`), then the chains.
  void create_table_and_sets(const NftTable& wanted);
  void add_set_elements(const std::string& table, const NftGroup& group, std::size_t first, std::size_t count);
  // A set a table in force lacks is likewise filled before the batch whose rules look it up: the
  // kernel lets connections through a set made and looked up by rules in one batch.
  void add_set(const std::string& table, const NftGroup& group);
  void delete_set(const std::string& table, const std::string& name);
  void add_chains(const NftTable& wanted, std::uint16_t log_group);
  // The finished batch (begin and end framed) and the number of messages that ask for an ack.
  const char* finish(std::size_t& size);
  std::size_t acks_expected() const { return messages_; }
  // Kinds of messages sent, for tests: "newtable harrowmark", "newset g...", "newsetelem g... 12",
  // "delsetelem g... 2", "flushset g...", "newchain sublayer-...", "newrule sublayer-... <prefix>",
  // "delrule sublayer-...", "delset g...", "delchain sublayer-...", "deltable harrowmark".
  const std::vector<std::string>& log() const { return log_; }

 private:
  char* room(std::size_t size);
  void reserve(std::size_t more);
  void commit_message(void* nlh);
  void table_message(int type, const NftTable& table);
  void set_message(int type, const std::string& table, const NftGroup* group, const std::string& name);
  void elements(int type, const std::string& table, const NftGroup& group, bool flush_first,
                const NftGroup* old_group);
  template <class Interval>
  void element_messages(int type, const std::string& table, const std::string& set, std::span<const Interval> intervals);
  // Element messages of `total` elements of `key_size` bytes, which `visit` hands to its `put`.
  template <class Visit>
  void element_list(int type, const std::string& table, const std::string& set, std::size_t key_size,
                    std::size_t total, Visit&& visit);
  void put_back_elements(const std::string& table, const NftGroup& group, const NftElementChange& change);
  void chain_message(int type, const std::string& table, const std::string& name);
  void flush_rules(const std::string& table, const std::string* chain);
  void rules(const std::string& table, const NftChain& chain, std::uint16_t log_group);
  void add_whole_table(const NftTable& wanted, bool flush_existing, std::uint16_t log_group,
                       const std::set<std::string>& filled);
  void delete_unwanted(const NftTable& wanted, const std::vector<std::string>& chains,
                       const std::vector<std::string>& sets, const std::set<std::string>* only_chains,
                       const std::set<std::string>* only_sets);

  std::vector<char> buffer_;
  std::size_t begin_bytes_ = 0;  // the frame's first message
  std::size_t used_ = 0;
  std::size_t messages_ = 0;
  std::uint32_t seq_ = 1;
  std::uint32_t next_set_id_ = 1;
  std::vector<std::string> log_;
};

// What a commit's generation message says: the generation it made, and who made it.
struct NftGeneration {
  std::uint32_t id = 0;
  std::uint32_t pid = 0;
  std::string process;
};
std::optional<NftGeneration> parse_generation(const nlmsghdr* message);

// The name of the set that holds a table's stamp.
inline constexpr std::string_view NFT_STAMP_SET = "hm_stamp";

struct NftSendError {
  std::string text;
  // The kernel's answers were lost (the receive buffer overflowed): whether the batch took
  // effect is not known from them; ask the tables' stamps.
  bool answers_lost = false;
};

// How the kernel holds a table: owned by a socket, and kept when that socket closes (or left so,
// owned by none, for anyone to take over).
struct NftTableHeld {
  bool owned = false;
  bool outlives_owner = false;
};

class NftSocket {
 public:
  static std::expected<std::unique_ptr<NftSocket>, std::string> open();
  ~NftSocket();
  NftSocket(const NftSocket&) = delete;
  NftSocket& operator=(const NftSocket&) = delete;

  // Sends the batch in one message and reads every answer: an error or a missing ack fails the
  // whole batch, which the kernel then did not apply. Lost answers say nothing either way.
  std::expected<void, NftSendError> send(NftBatch& batch);
  // The stamp of table `table`; nothing when the table or its stamp is missing.
  std::expected<std::optional<std::uint64_t>, std::string> stamp_of(const std::string& table);
  // The kernel's count of nftables transactions (every program's), which each commit raises.
  std::expected<std::uint32_t, std::string> generation();
  std::uint32_t port_id() const { return port_id_; }
  // Whether the kernel holds table `name` of ours.
  std::expected<bool, std::string> table_exists(const std::string& name);
  // How the kernel holds table `name`; nothing when it does not.
  std::expected<std::optional<NftTableHeld>, std::string> table_held(const std::string& name);
  std::expected<std::vector<std::string>, std::string> chain_names(const std::string& table);
  std::expected<std::vector<std::string>, std::string> set_names(const std::string& table);
  // The elements set `set` of `table` holds, sorted.
  std::expected<std::vector<NftElement>, std::string> elements_of(const std::string& table, const std::string& set);
  // How many intervals set `set` of `table` holds (its elements that start one).
  std::expected<std::size_t, std::string> interval_count(const std::string& table, const std::string& set);
  // How many rules each chain of `table` holds.
  std::expected<std::map<std::string, std::size_t>, std::string> rule_counts(const std::string& table);
  // Test hook: a receive buffer too small for a batch's answers.
  void shrink_receive_buffer(int bytes);

 private:
  explicit NftSocket(mnl_socket* socket);
  std::expected<std::vector<std::string>, std::string> dump_names(int type, const std::string& table);
  // Sends one request and passes every answer of its sequence number to `each` (false: a
  // message it could not use); the error of the request, ENOENT as "missing".
  template <class Each>
  std::expected<bool, std::string> ask(nlmsghdr* request, Each&& each);
  mnl_socket* socket_;
  std::uint32_t port_id_ = 0;
  std::uint32_t seq_ = 1;
};

}  // namespace hm
