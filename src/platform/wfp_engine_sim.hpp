#pragma once
// The filtering engine of this machine: an in-process engine that keeps the contract the program
// relies on. Sessions, dynamic or not; a dynamic session's objects vanish when it closes.
// Persistent providers, sublayers and filters live in a state file, so they outlive the process
// and the next engine object on the same file finds them (an engine re-reads the file, when
// another wrote it, at each session open and transaction begin). Each change of them is appended
// to the file as a block of a journal, and the whole file is written anew once the journal has
// grown as long as the rest (see platform/wfp_store_file.hpp). Objects neither dynamic nor
// persistent last as long as this engine object. One explicit transaction at a time
// across all sessions (another session's calls wait for it); commit applies everything at once,
// abort restores everything. Filter ids are assigned here; enumerations are snapshots read in
// pages; net-event subscriptions receive classify drops.
//
// A transaction that adds back filters equal to those it deleted gets them back as they were,
// ids included: a replace by the same filters changes nothing, and its commit neither writes the
// state file nor passes the commit gate; a replace that changes a few filters of many keeps the
// ids of the others, so only the changed ones are written. Filters that are new get new ids, in
// the order of adding. (Filters of one weight keep the order of their first adding: the filters
// of this program that share a weight share their action too.)
//
// It enforces nothing on the real network: the test hooks below classify a connection against
// the installed filters and inject net events.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/ip_addr.hpp"
#include "platform/native_files.hpp"
#include "platform/wfp_engine.hpp"
#include "platform/wfp_filter_store.hpp"

namespace hm {

// The engine calls, for failure injection and call counts.
enum class WfpCall : std::uint8_t {
  EngineOpen,
  EngineClose,
  SetOption,
  ProviderAdd,
  ProviderDelete,
  SublayerAdd,
  SublayerDelete,
  TransactionBegin,
  TransactionCommit,
  TransactionAbort,
  AppIdFromFileName,
  FilterAdd,
  FilterDelete,
  FilterCreateEnumHandle,
  FilterEnum,
  FilterDestroyEnumHandle,
  NetEventSubscribe,
  NetEventUnsubscribe,
};
inline constexpr std::size_t WFP_CALL_COUNT = 18;

// What FwpmFilterAdd0 checks of a filter before it changes anything, in the engine's order.
// `provider` and `sublayer` give whether the object of a key is persistent, or nothing when there
// is none. Shared with the engine service's client, which answers an add without waiting for the
// service when it can tell the outcome.
template <class ProviderLookup, class SublayerLookup>
std::uint32_t check_filter_add(const WfpFilter& filter, bool dynamic_session, ProviderLookup&& provider,
                               SublayerLookup&& sublayer) {
  if (filter.display_name.empty()) return wfp_code::null_display_name;
  if (filter.layer != LAYER_ALE_AUTH_CONNECT_V4 && filter.layer != LAYER_ALE_AUTH_CONNECT_V6)
    return wfp_code::layer_not_found;
  if (filter.action != WFP_ACTION_BLOCK && filter.action != WFP_ACTION_PERMIT) return wfp_code::invalid_action_type;
  if (filter.persistent && dynamic_session) return wfp_code::dynamic_session_in_progress;
  if (filter.provider_key) {
    const std::optional<bool> persistent = provider(*filter.provider_key);
    if (!persistent) return wfp_code::provider_not_found;
    if (filter.persistent && !*persistent) return wfp_code::lifetime_mismatch;
  }
  if (!filter.sublayer.is_zero()) {
    const std::optional<bool> persistent = sublayer(filter.sublayer);
    if (!persistent) return wfp_code::sublayer_not_found;
    if (filter.persistent && !*persistent) return wfp_code::lifetime_mismatch;
  }
  return conditions_fault(filter);
}

// Whose a filter is, as a session sees it: no session's (persistent, or added outside a dynamic
// session), the session's own, or another dynamic session's of the same scope.
enum class WfpFilterOwner : std::uint8_t { None, ThisSession, OtherSession };

class WfpEngineSim final : public WfpEngineApi {
 public:
  // The state file of persistent objects: "wfp-store" in the program's state folder, which is
  // created on the first write.
  static std::filesystem::path default_state_file();

  // The largest state file that is read, far above what the filters of a whole rule set take
  // with a journal as long as its snapshot. A larger file, or one that is not a regular file (a
  // FIFO, a device), is a damaged store.
  static constexpr std::size_t DEFAULT_MAX_FILE_BYTES = std::size_t{512} << 20;

  explicit WfpEngineSim(std::filesystem::path state_file = default_state_file(),
                        std::size_t max_file_bytes = DEFAULT_MAX_FILE_BYTES);
  ~WfpEngineSim() override;
  WfpEngineSim(const WfpEngineSim&) = delete;
  WfpEngineSim& operator=(const WfpEngineSim&) = delete;

  std::uint32_t engine_open(std::uint32_t authn_service, const WfpSession& session, WfpSessionHandle& out) override;
  std::uint32_t engine_close(WfpSessionHandle session) override;
  std::uint32_t set_collect_net_events(WfpSessionHandle session, std::uint32_t value) override;
  std::uint32_t provider_add(WfpSessionHandle session, const WfpProvider& provider) override;
  std::uint32_t provider_delete_by_key(WfpSessionHandle session, const Guid& key) override;
  std::uint32_t sublayer_add(WfpSessionHandle session, const WfpSublayer& sublayer) override;
  std::uint32_t sublayer_delete_by_key(WfpSessionHandle session, const Guid& key) override;
  std::uint32_t transaction_begin(WfpSessionHandle session) override;
  std::uint32_t transaction_commit(WfpSessionHandle session) override;
  std::uint32_t transaction_abort(WfpSessionHandle session) override;
  // The id is the absolute, lexically normal path in UTF-16LE with its terminating NUL, ASCII
  // letters lowered, so paths differing only in letter case share one id. A missing file gives
  // status 2 (3 when its folder is missing too).
  std::uint32_t app_id_from_file_name(std::string_view path, std::vector<std::uint8_t>& app_id) override;
  std::uint32_t filter_add(WfpSessionHandle session, const WfpFilter& filter, std::uint64_t& id) override;
  std::uint32_t filter_delete_by_id(WfpSessionHandle session, std::uint64_t id) override;
  std::uint32_t filter_create_enum_handle(WfpSessionHandle session, const WfpFilterEnumTemplate& tmpl,
                                          WfpEnumHandle& out) override;
  std::uint32_t filter_enum(WfpSessionHandle session, WfpEnumHandle handle, std::uint32_t max_entries,
                            std::vector<WfpFilterEntry>& page) override;
  std::uint32_t filter_destroy_enum_handle(WfpSessionHandle session, WfpEnumHandle handle) override;
  std::uint32_t net_event_subscribe(WfpSessionHandle session, WfpNetEventCallback callback, void* context,
                                    WfpSubscriptionHandle& out) override;
  std::uint32_t net_event_unsubscribe(WfpSessionHandle session, WfpSubscriptionHandle subscription) override;

  // ---- What a host of several clients needs beside the engine calls ----

  // `engine_open` within a scope (the engine's own sessions are in scope 0): a dynamic session's
  // filters are seen, and can be deleted, only by the sessions of its scope. One client's
  // sessions share a scope, so that no client sees or removes another's dynamic filters. The
  // filters the session adds, and what its enumerations show, count against `account` (a user
  // id; the engine's own sessions are root's).
  std::uint32_t engine_open_in_scope(std::uint64_t scope, std::uint32_t account, std::uint32_t authn_service,
                                     const WfpSession& session, WfpSessionHandle& out);

  // What the engine holds for its sessions in all, and for the sessions of one account, is
  // bounded: past a bound an add, an enumeration or a commit fails with not_enough_quota and
  // changes nothing. Root (account 0) has no share of its own and alone may use what is kept
  // for it; every other account has a share. Persistent filters read from the state file are
  // nobody's: they count in all only.
  static constexpr std::uint32_t ROOT_ACCOUNT = 0;
  struct Quota {
    std::size_t total = SIZE_MAX;
    std::size_t per_account = SIZE_MAX;
    std::size_t kept_for_root = 0;  // of `total`: the accounts but root's hold the rest at most
    struct Held {
      std::size_t by_account = 0;
      std::size_t in_all = 0;
      std::size_t by_accounts = 0;  // by every account but root's (and nobody's)
    };
    std::size_t accounts_room() const;
    // Whether `account`, with what is held now, may take `more`.
    bool allows(std::uint32_t account, const Held& held, std::size_t more) const;
  };
  struct Quotas {
    Quota filters;       // live filters, and those an open transaction added
    Quota filter_bytes;  // what the filters do not share: their shapes (texts, conditions)
    Quota enumerated;    // filters that open enumerations show
  };
  void set_quotas(const Quotas& quotas);
  // Which bound refused the session's last add, enumeration or commit with not_enough_quota.
  enum class Bound : std::uint8_t { Filters, FilterBytes, Enumerated, StateFile };
  struct Refusal {
    Bound bound = Bound::Filters;
    bool share = false;     // the account's share (else what the engine holds in all)
    std::size_t limit = 0;  // the share, what the accounts or root may hold in all, or the file's size
  };
  std::optional<Refusal> last_refusal(WfpSessionHandle session);
  // What the account's live filters hold (NO_ACCOUNT: nobody's), and what all of them hold.
  FilterUsage::Held usage_of(std::uint32_t account);
  FilterUsage::Held usage();

  // What the session's open transaction starts from: the id the next new filter gets, the
  // providers and sublayers with whether each is persistent, and the generation of the filters
  // in force (it moves with every change of them). Nothing else changes these while the
  // transaction is open, except the session itself.
  struct TransactionFacts {
    std::uint64_t next_filter_id = 0;
    std::vector<std::pair<Guid, bool>> providers;
    std::vector<std::pair<Guid, bool>> sublayers;
    std::uint64_t generation = 0;
  };
  std::optional<TransactionFacts> transaction_facts(WfpSessionHandle session);
  // The generation of the filters in force right after the session's last successful commit:
  // a client that knows what it left then knows the filters while the generation stays.
  std::optional<std::uint64_t> committed_generation(WfpSessionHandle session);

  // `filter_enum` into the caller's hands: each filter of the snapshot goes to `take` with whose
  // it is, until `max_entries` were taken or `take` refuses one (which comes first at the next
  // read). The filter is lent: nothing of the snapshot is copied beyond one filter.
  using EnumTake = std::function<bool(const WfpFilterEntry& entry, WfpFilterOwner owner)>;
  std::uint32_t filter_enum_each(WfpSessionHandle session, WfpEnumHandle handle, std::uint32_t max_entries,
                                 const EnumTake& take);

  // ---- Test hooks (not part of the engine interface) ----

  // The `nth` call of `call` from now on (1 = the next one) and the `times - 1` calls after it
  // fail with `status` and change nothing (`times` 0: every call from then on). A failed commit
  // still ends its transaction, without applying it.
  void fail_call(WfpCall call, unsigned nth, std::uint32_t status, unsigned times = 1);
  unsigned call_count(WfpCall call) const;
  // What `not_filtering` says from now on, as an engine whose filters another program changed.
  void say_not_filtering(std::string why);
  std::string not_filtering(WfpSessionHandle session) override;

  struct ClassifyRequest {
    Guid layer = LAYER_ALE_AUTH_CONNECT_V4;
    IpAddr remote;
    std::vector<std::uint8_t> app_id;  // of the connecting application; empty: none
    std::uint8_t protocol = 6;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    // Send a classify-drop net event to the subscribers when blocked (only while the engine
    // collects net events).
    bool report_drop = false;
  };
  struct ClassifyResult {
    std::uint32_t action = 0;  // WFP_ACTION_BLOCK, WFP_ACTION_PERMIT, or 0 when no filter matched
    std::uint64_t filter_id = 0;
  };
  // Within each sublayer the matching filter of the highest weight decides (the older filter on
  // equal weights); a block in any sublayer wins over permits of the others. Committed state
  // only: waits while a transaction is open.
  ClassifyResult classify(const ClassifyRequest& request);

  // Delivers `event` to every subscription on the calling thread.
  void inject_net_event(const WfpNetEvent& event);

  struct StoredFilter {
    std::uint64_t id = 0;
    WfpFilter filter;
    bool dynamic = false;  // vanishes with the session that added it
  };
  // The committed store, in id order (waits while a transaction is open).
  std::vector<StoredFilter> stored_filters();
  std::vector<WfpProvider> stored_providers();
  std::vector<WfpSublayer> stored_sublayers();
  bool collecting_net_events();
  std::size_t open_sessions();

  const std::filesystem::path& state_file() const { return state_file_; }
  // Whether the state file could not be read at the last look (sessions then cannot open).
  bool store_damaged();

  // ---- Mirroring the filters into a real packet filter ----

  struct CommittedFilter {
    std::uint64_t id = 0;
    const CompactFilter* filter = nullptr;
  };
  // Called under the engine's lock whenever filters are about to change for good (a commit, a
  // filter change outside a transaction, the close of a dynamic session), with every filter then
  // in force, in id order, after the change is in the state file. A non-zero status refuses the
  // change: it is rolled back, withdrawn from the state file, and the call returns that status
  // (a closing session's filters go regardless). A kill between the two leaves the change in the
  // state file: the next engine on the file holds it, and the gate is passed it again.
  using CommitGate = std::function<std::uint32_t(std::span<const CommittedFilter>)>;
  void set_commit_gate(CommitGate gate);
  // Calls `gate` with every filter in force now, as a commit would (waits while a transaction is
  // open); its status. With `needed`, asked first under the same lock, only when it answers true
  // (else the status is 0).
  std::uint32_t pass_committed(const CommitGate& gate, const std::function<bool()>& needed = {});
  // The same, only while no transaction is open: nothing (and no wait) while one is.
  std::optional<std::uint32_t> pass_committed_now(const CommitGate& gate, const std::function<bool()>& needed = {});

 public:
  // Filter ids from `first` on, `count` of them.
  struct IdRun {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };

 private:
  struct ProviderRec {
    WfpProvider provider;
    std::uint64_t dynamic_owner = 0;  // the dynamic session that added it, or 0
  };
  struct SublayerRec {
    WfpSublayer sublayer;
    std::uint64_t dynamic_owner = 0;
  };
  using ProviderMap = std::map<Guid, ProviderRec>;
  using SublayerMap = std::map<Guid, SublayerRec>;
  // Deleted objects keep their map node or table entry, so undoing a deletion copies nothing.
  // Filters added or deleted one after another in id order make one step: a replace of some
  // hundred thousand filters logs a handful.
  struct FilterAdded {
    IdRun ids;
  };
  struct FilterDeleted {
    IdRun ids;
  };
  struct ProviderAdded {
    Guid key;
  };
  struct ProviderDeleted {
    ProviderMap::node_type node;
  };
  struct SublayerAdded {
    Guid key;
  };
  struct SublayerDeleted {
    SublayerMap::node_type node;
  };
  using Undo = std::variant<FilterAdded, FilterDeleted, ProviderAdded, ProviderDeleted, SublayerAdded, SublayerDeleted>;
  using UndoLog = std::deque<Undo>;
  template <class Step>
  static void log_filter_step(UndoLog& undo, std::uint64_t id);

  struct EnumState {
    // The ids only: while a snapshot is open, deleted filters stay in the table as dead entries,
    // until there are as many dead as live (then those filters no longer show).
    std::vector<std::uint64_t> snapshot;
    std::size_t next = 0;
  };
  // The filter deletions and additions of the open transaction: what an add may take back.
  struct TxnFilters {
    std::vector<IdRun> deleted;  // sorted by the first add after the deletions
    std::size_t deleted_count = 0;
    bool sorted = false;
    bool closed = false;  // no add takes a filter back any more
    // While the adds come in the order of the deletions: the deleted filter the next add may take
    // back, a run and the place in it.
    std::size_t next_run = 0;
    std::uint64_t next_offset = 0;
    // After the first add out of that order: the deleted filters not taken back yet, by shape, in
    // id order, each with the place the adds of that shape have reached.
    struct ShapeQueue {
      std::vector<std::uint64_t> ids;
      std::size_t next = 0;
    };
    std::optional<std::unordered_map<const FilterShape*, ShapeQueue>> by_shape;
    std::size_t taken_back = 0;
    std::size_t added_anew = 0;
  };
  struct SessionRec {
    WfpSession spec;
    std::uint64_t scope = 0;
    std::uint32_t account = ROOT_ACCOUNT;
    std::optional<Refusal> refusal;
    std::uint64_t committed_generation = 0;
    bool in_txn = false;
    bool txn_touched_persistent = false;  // a persistent provider or sublayer changed
    bool txn_filters_persistent = false;  // a persistent filter was deleted or added
    TxnFilters txn_filters;
    UndoLog undo;
    std::map<std::uint64_t, EnumState> enums;
  };
  struct Subscription {
    std::uint64_t session = 0;
    WfpNetEventCallback callback = nullptr;
    void* context = nullptr;
    unsigned in_flight = 0;
  };
  struct Injection {
    unsigned first = 0;
    unsigned last = 0;  // 0: no end
    std::uint32_t status = 0;
  };
  std::uint32_t injected(WfpCall call);
  SessionRec* find_session(WfpSessionHandle handle);
  // Whether `session` sees the filter: not another scope's dynamic one.
  bool visible_to(const SessionRec& session, const CompactFilter& filter) const;
  std::uint32_t wait_turn(std::unique_lock<std::mutex>& lock, std::uint64_t session_id, const WfpSession& spec);
  void wait_no_txn(std::unique_lock<std::mutex>& lock);
  // Runs one change (`on_filters`: a filter deletion or addition): inside the session's
  // transaction it joins it; alone it is its own transaction and is saved at once when it touched
  // a persistent object.
  template <class Mutation>
  std::uint32_t mutate(SessionRec& session, bool on_filters, Mutation&& mutation);
  // The id of the deleted filter equal to `filter` that the transaction takes back, if any.
  std::optional<std::uint64_t> take_back(TxnFilters& txn, const CompactFilter& filter);
  void index_deleted_by_shape(TxnFilters& txn);
  void rollback(UndoLog& undo);
  // Drops deleted filters and unused shapes once no undo step may name them.
  void tidy_filters();
  void end_txn(std::uint64_t session_id, SessionRec& session);
  bool provider_in_use(const Guid& key) const;
  bool sublayer_in_use(const Guid& key) const;
  void cancel_subscription(std::unique_lock<std::mutex>& lock, std::uint64_t id);
  void close_session_locked(std::unique_lock<std::mutex>& lock, std::uint64_t id);
  void deliver(const WfpNetEvent& event, std::unique_lock<std::mutex>& lock);
  std::uint32_t read_enum(WfpSessionHandle handle, WfpEnumHandle enum_handle, std::uint32_t max_entries,
                          const EnumTake& take);
  // The status of the session's account taking `more` of what `bound` bounds, with `held` held
  // now; a refusal is noted as the session's.
  std::uint32_t check_quota(SessionRec& session, Bound bound, const Quota::Held& held, std::size_t more);
  // What the filters hold (their number, or the bytes of their shapes), and open enumerations.
  Quota::Held filters_held(std::uint32_t account, bool bytes) const;
  Quota::Held enumerated_held(std::uint32_t account) const;
  // Whether the transaction leaves the filters otherwise than it found them.
  static bool changes_filters(const TxnFilters& txn);
  std::uint32_t pass_gate();
  std::uint32_t offer_committed(const CommitGate& gate);

  // Persistence. The state file never grows past `max_file_bytes_`, what is read of it: a change
  // that would make it so is refused before anything is written.
  // The persistent objects as a snapshot's text, handed to `write` piece by piece; its size, or
  // nothing when it would pass `limit` bytes or a piece was not written.
  std::optional<std::size_t> serialize_persistent(std::size_t limit,
                                                  const std::function<bool(std::string_view)>& write) const;
  // Writes the persistent objects whole; the journal is empty afterwards. Its status.
  std::uint32_t write_snapshot();
  // Writes what `undo` changed of the persistent objects: a block of the journal, or a snapshot
  // when the journal has grown long or the block would make the file too large. The block's
  // stamp, 0 for a snapshot; else the status (the file too large: not_enough_quota).
  std::expected<std::uint64_t, std::uint32_t> record(const UndoLog& undo);
  // What a change may make the state file, leaving room for a withdrawal of it.
  std::size_t writable_bytes() const;
  // Takes back what `record` wrote, after the change was rolled back.
  void unrecord(std::uint64_t stamp);
  void refresh_from_file();
  bool load(const std::string& text);

  std::filesystem::path state_file_;
  const std::size_t max_file_bytes_;
  std::optional<FileIdentity> known_file_;  // the state file as last read or written; nothing: missing
  bool store_corrupt_ = false;
  std::size_t snapshot_bytes_ = 0;
  std::size_t journal_bytes_ = 0;
  std::uint64_t next_stamp_ = 0;

  mutable std::mutex mutex_;
  std::string not_filtering_;
  std::condition_variable txn_cv_;
  std::condition_variable events_cv_;
  std::uint64_t txn_owner_ = 0;
  std::uint64_t next_handle_ = 1;
  std::uint64_t next_filter_id_ = 1;
  std::uint64_t generation_ = 1;  // moves whenever the filters in force change
  bool collect_net_events_ = false;
  ProviderMap providers_;
  SublayerMap sublayers_;
  FilterShapes shapes_;
  FilterTable filters_;
  std::map<std::uint64_t, SessionRec> sessions_;
  std::map<std::uint64_t, std::shared_ptr<Subscription>> subscriptions_;
  std::array<unsigned, WFP_CALL_COUNT> calls_{};
  std::array<std::vector<Injection>, WFP_CALL_COUNT> injections_{};
  CommitGate commit_gate_;
  Quotas quotas_;
};

}  // namespace hm
