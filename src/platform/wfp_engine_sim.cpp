/*
 * Simulates the filtering engine in process behind the engine calls: sessions, one transaction at
 * a time across all sessions, providers, sublayers and compactly held filters, with the persistent
 * objects kept in a state file made of a snapshot followed by appended journal blocks. The calls
 * lock one mutex; a change waits for its session's turn in `wait_turn`, then runs through
 * `mutate`, which keeps an undo log, records the change in the file and offers the new filter set
 * to an optional commit gate, undoing both when either fails. Inside a transaction the log only
 * grows, and `transaction_commit` does those steps once. The file is read again when its identity
 * has changed, so processes sharing it see each other's commits. Test hooks inject failing
 * statuses, classify connections and deliver net events to subscribers with the lock released.
 */
#include "platform/wfp_engine_sim.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <span>
#include <system_error>

#include "platform/files.hpp"
#include "core/path_text.hpp"
#include "core/text.hpp"
#include "core/utf16.hpp"
#include "platform/native_files.hpp"
#include "platform/state_folder.hpp"
#include "platform/wfp_store_file.hpp"

namespace hm {

namespace {

// A snapshot replaces the journal once the journal is as long as the snapshot, and not before it
// holds this much.
constexpr std::size_t JOURNAL_MIN_BYTES_BEFORE_SNAPSHOT = std::size_t{8} << 20;
// What a withdrawal of a block adds to the state file at most: a change never takes it from it.
constexpr std::size_t WITHDRAWAL_ROOM = 64;
// A snapshot is written in pieces of about this size; a block of the journal, which is written
// in one piece, is no longer than a few of them (a larger change is written as a snapshot).
constexpr std::size_t SNAPSHOT_PIECE_BYTES = std::size_t{1} << 20;
// A change whose journal lines reach 32 MiB is written as a snapshot instead (see
// `as_large_as_the_file` in `record`).
constexpr std::size_t BLOCK_MAX_BYTES = std::size_t{32} << 20;
// Kernel layer ids reported in classify drops.
constexpr std::uint16_t LAYER_ID_CONNECT_V4 = 48;
constexpr std::uint16_t LAYER_ID_CONNECT_V6 = 50;

// Only these two layers exist here: enumerating any other layer is refused with layer_not_found.
bool is_connect_layer(const Guid& layer) {
  return layer == LAYER_ALE_AUTH_CONNECT_V4 || layer == LAYER_ALE_AUTH_CONNECT_V6;
}

// ---- Classification ----

bool condition_matches(const WfpCondition& condition, const IpAddr& remote, const std::vector<std::uint8_t>& app_id) {
  // The remote is compared in host order, so an IPv4 range is a plain integer interval; a v6
  // remote never matches a v4 range, nor a v4 remote a v6 one.
  if (auto* r = std::get_if<WfpRemoteRangeV4>(&condition)) {
    if (!remote.is_v4()) return false;
    std::uint32_t a = remote.v4_host_order();
    return r->low <= a && a <= r->high;
  }
  if (auto* r = std::get_if<WfpRemoteRangeV6>(&condition)) {
    if (!remote.is_v6()) return false;
    // Arrays compare byte by byte from the first, which for network-order bytes is the numeric
    // order of the addresses.
    return r->low <= remote.bytes && remote.bytes <= r->high;
  }
  // The blob is compared byte for byte; a request with an empty app id matches only an empty blob.
  return std::get<WfpAppIdEquals>(condition).app_id == app_id;
}

// Conditions on one field are alternatives; every field named must match.
bool filter_matches(const CompactFilter& filter, const IpAddr& remote, const std::vector<std::uint8_t>& app_id) {
  // Field 0 gathers every address condition (v4 and v6 ranges alike), field 1 every application-id
  // condition.
  bool has_field[2] = {false, false};
  bool field_ok[2] = {false, false};
  filter.visit_conditions([&](const WfpCondition& condition) {
    int field = std::holds_alternative<WfpAppIdEquals>(condition) ? 1 : 0;
    has_field[field] = true;
    // Once one alternative of a field has matched, the rest of that field are not compared again.
    if (!field_ok[field] && condition_matches(condition, remote, app_id)) field_ok[field] = true;
  });
  // A filter without conditions matches everything; one with an app id and two ranges matches when
  // the app id is equal and the remote is in either range.
  return (!has_field[0] || field_ok[0]) && (!has_field[1] || field_ok[1]);
}

// The ids of `from` that `less` does not hold, as sorted runs (either list in any order, runs
// may overlap).
std::vector<WfpEngineSim::IdRun> runs_without(std::vector<WfpEngineSim::IdRun> from, std::vector<WfpEngineSim::IdRun> less) {
  using Run = WfpEngineSim::IdRun;
  // Sorts by start and merges runs that overlap or touch, dropping empty ones: {5,3} and {8,2}
  // become {5,5}, because 8 is not past 5 + 3.
  auto normal = [](std::vector<Run>& runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::vector<Run> out;
    for (const Run& r : runs) {
      if (!out.empty() && r.first <= out.back().first + out.back().count)
        out.back().count = std::max(out.back().first + out.back().count, r.first + r.count) - out.back().first;
      else if (r.count != 0)
        out.push_back(r);
    }
    runs = std::move(out);
  };
  normal(from);
  normal(less);
  std::vector<Run> out;
  // Both lists are now sorted and disjoint, so a single cursor into `less` moves forward across
  // every run of `from`.
  auto cut = less.begin();
  for (Run r : from) {
    std::uint64_t at = r.first;
    const std::uint64_t end = r.first + r.count;
    while (cut != less.end() && cut->first + cut->count <= at) ++cut;
    // Each cut that overlaps [at, end) gives the gap before it and moves `at` past it: from
    // {10,10} less {12,3} and {17,1} gives {10,2}, {15,2} and {18,2}.
    for (auto c = cut; c != less.end() && c->first < end; ++c) {
      if (c->first > at) out.push_back(Run{at, c->first - at});
      at = std::max(at, c->first + c->count);
    }
    if (at < end) out.push_back(Run{at, end - at});
  }
  return out;
}

// The same start seeds the journal stamps and the filter ids, so both stay apart from another
// process's counters as well.
std::uint64_t first_filter_id() {
  // Ids are never reused; starting from the clock keeps the ids of two processes that share the
  // state file apart.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Shifted 16 bits: processes started one millisecond apart start their counters 65,536 apart.
  return static_cast<std::uint64_t>(ms.count()) << 16;  // milliseconds stay below 2^42 for ages
}

}  // namespace

std::filesystem::path WfpEngineSim::default_state_file() { return program_state_folder() / "wfp-store"; }

// The state file is read under the lock before any call, so a damaged file already shows as
// `store_corrupt_` to the first `engine_open`.
WfpEngineSim::WfpEngineSim(std::filesystem::path state_file, std::size_t max_file_bytes)
    : state_file_(std::move(state_file)),
      max_file_bytes_(max_file_bytes),
      next_stamp_(first_filter_id()),
      next_filter_id_(first_filter_id()) {
  std::lock_guard lock(mutex_);
  refresh_from_file();
}

// Each subscription is cancelled, which waits for its callbacks in flight, so no callback runs
// once the engine is gone.
WfpEngineSim::~WfpEngineSim() {
  std::unique_lock lock(mutex_);
  while (!subscriptions_.empty()) cancel_subscription(lock, subscriptions_.begin()->first);
}

// ---- Helpers ----

std::uint32_t WfpEngineSim::injected(WfpCall call) {
  // Counts every call of its kind, failing ones too, and returns the status of the first injection
  // whose window holds this count (a `last` of 0 leaves it open); after three calls,
  // `fail_call(call, 2, s, 1)` sets the window to 5..5, so only the fifth call fails.
  auto index = static_cast<std::size_t>(call);
  unsigned n = ++calls_[index];
  for (const auto& injection : injections_[index])
    if (n >= injection.first && (injection.last == 0 || n <= injection.last)) return injection.status;
  return wfp_code::ok;
}

WfpEngineSim::SessionRec* WfpEngineSim::find_session(WfpSessionHandle handle) {
  auto it = sessions_.find(handle.value);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Filters not owned by a dynamic session are seen by every session; a dynamic one only by sessions
// in the scope of its owner, and by none once that owner is gone.
bool WfpEngineSim::visible_to(const SessionRec& session, const CompactFilter& filter) const {
  const std::uint64_t owner = filter.shape().dynamic_owner;
  if (owner == 0) return true;
  auto it = sessions_.find(owner);
  return it != sessions_.end() && it->second.scope == session.scope;
}

// Blocks until no other session holds the transaction; the owner passes at once, so its own calls
// inside its transaction never wait. A time-out of 0 waits without limit here; any other value
// waits that many milliseconds and then gives `timeout`.
std::uint32_t WfpEngineSim::wait_turn(std::unique_lock<std::mutex>& lock, std::uint64_t session_id,
                                      const WfpSession& spec) {
  auto free = [&] { return txn_owner_ == 0 || txn_owner_ == session_id; };
  if (spec.txn_wait_timeout_ms == 0) {
    txn_cv_.wait(lock, free);
    return wfp_code::ok;
  }
  return txn_cv_.wait_for(lock, std::chrono::milliseconds(spec.txn_wait_timeout_ms), free) ? wfp_code::ok
                                                                                         : wfp_code::timeout;
}

// Used where only committed state may be seen (classification, the stored lists, the gate), never
// a transaction half done.
void WfpEngineSim::wait_no_txn(std::unique_lock<std::mutex>& lock) {
  txn_cv_.wait(lock, [&] { return txn_owner_ == 0; });
}

// Runs one change. Inside a transaction it only logs undo steps and notes whether persistent
// objects were touched, filters apart from providers and sublayers, because a transaction whose
// filter changes cancel out needs no save for them. Outside one it records the change in the state
// file, then offers the filters to the commit gate, and undoes both when either refuses. The
// mutation must log an undo step for everything it changes and set `touched` when a persistent
// object changed.
template <class Mutation>
std::uint32_t WfpEngineSim::mutate(SessionRec& session, bool on_filters, Mutation&& mutation) {
  std::optional<UndoLog> local;  // only outside a transaction: a log costs allocations
  bool touched = false;
  // A transaction's own log collects every step until commit or abort; outside one a local log
  // lives just for this call.
  std::uint32_t status = mutation(session.in_txn ? session.undo : local.emplace(), touched);
  if (status != wfp_code::ok) return status;
  if (session.in_txn) {
    (on_filters ? session.txn_filters_persistent : session.txn_touched_persistent) |= touched;
    return wfp_code::ok;
  }
  // The state file first: a kill between the two leaves the change in it, and the next engine
  // passes it to the gate again.
  std::optional<std::uint64_t> recorded;
  // Only a change to a persistent object reaches the file; `record` gives the stamp of the journal
  // block (0 for a snapshot), which `unrecord` needs to withdraw it.
  if (touched) {
    auto written = record(*local);
    if (!written) {
      rollback(*local);
      tidy_filters();
      if (written.error() == wfp_code::not_enough_quota)
        session.refusal = Refusal{Bound::StateFile, false, writable_bytes()};
      return written.error();
    }
    recorded = *written;
  }
  if (on_filters) {
    // Memory is rolled back before `unrecord`, because when the withdrawal cannot be appended
    // `unrecord` writes a snapshot of the objects as they then are, which must be those before the
    // change.
    if (std::uint32_t refused = pass_gate()) {
      rollback(*local);
      if (recorded) unrecord(*recorded);
      tidy_filters();
      return refused;
    }
  }
  // The generation counts changes of the filter set only; provider and sublayer changes leave it
  // as it is.
  if (on_filters) ++generation_;
  tidy_filters();
  return wfp_code::ok;
}

// Extends the last step when it is of the same kind and `id` follows its run, so filters 100, 101
// and 102 added in a row log one step {100,3}.
template <class Step>
void WfpEngineSim::log_filter_step(UndoLog& undo, std::uint64_t id) {
  if (!undo.empty()) {
    if (Step* last = std::get_if<Step>(&undo.back()); last && last->ids.first + last->ids.count == id) {
      ++last->ids.count;
      return;
    }
  }
  undo.push_back(Step{IdRun{id, 1}});
}

// A transaction that deleted filters and added every one of them back leaves the set unchanged: 5
// deleted, 5 taken back, 0 new gives false, and commit then skips the gate and the generation.
bool WfpEngineSim::changes_filters(const TxnFilters& txn) {
  return txn.added_anew != 0 || txn.taken_back != txn.deleted_count;
}

// In a transaction that deletes filters and then adds them again, gives an added filter the id of
// a deleted one that is `same_as` it, so replacing an unchanged set keeps its ids. The deleted ids
// are tried in id order first, which fits adds that come in the order of the deletes; at the first
// miss the rest are queued by shape. Nothing is taken back once `closed`, that is once a delete
// followed an add.
std::optional<std::uint64_t> WfpEngineSim::take_back(TxnFilters& txn, const CompactFilter& filter) {
  if (txn.closed) return std::nullopt;
  if (!txn.sorted) {
    std::sort(txn.deleted.begin(), txn.deleted.end(),
              [](const IdRun& a, const IdRun& b) { return a.first < b.first; });
    txn.sorted = true;
  }
  if (!txn.by_shape) {
    if (txn.next_run < txn.deleted.size()) {
      const IdRun& run = txn.deleted[txn.next_run];
      const std::uint64_t id = run.first + txn.next_offset;
      // The deleted filter comes back only when the predicate finds it equal to the one being
      // added; otherwise the search goes on by shape.
      if (filters_.revive_if(id, [&](const CompactFilter& held) { return held.same_as(filter); })) {
        if (++txn.next_offset == run.count) {
          ++txn.next_run;
          txn.next_offset = 0;
        }
        ++txn.taken_back;
        return id;
      }
    }
    // From here on the queues by shape are used for every add of this transaction; the sequential
    // pass is not tried again.
    index_deleted_by_shape(txn);
  }
  // The filters of one shape come in the order of their ranges, as they were added: those
  // before this range are gone for good, an equal one comes back.
  auto queue = txn.by_shape->find(&filter.shape());
  if (queue == txn.by_shape->end()) return std::nullopt;
  auto& [ids, next] = queue->second;
  while (next < ids.size()) {
    const std::uint64_t id = ids[next];
    const std::strong_ordering order = filters_.find_any(id)->range_order(filter);
    if (order == std::strong_ordering::less) {
      ++next;
      continue;
    }
    // A held filter whose ranges sort after the new one, or that differs in some other way, stays
    // deleted and the add gets a new id; the queue keeps its place for the next add of this shape.
    if (order != std::strong_ordering::equal ||
        !filters_.revive_if(id, [&](const CompactFilter& held) { return held.same_as(filter); }))
      return std::nullopt;
    ++next;
    ++txn.taken_back;
    return id;
  }
  return std::nullopt;
}

// Queues, by the address of each filter's shape, the deleted ids the sequential pass has not taken
// yet, in id order, leaving out ids no longer held.
void WfpEngineSim::index_deleted_by_shape(TxnFilters& txn) {
  auto& queues = txn.by_shape.emplace();
  for (std::size_t r = txn.next_run; r < txn.deleted.size(); ++r) {
    const IdRun& run = txn.deleted[r];
    for (std::uint64_t i = r == txn.next_run ? txn.next_offset : 0; i < run.count; ++i) {
      const std::uint64_t id = run.first + i;
      // Filters that share one shape object share one queue.
      if (const CompactFilter* held = filters_.find_any(id)) queues[&held->shape()].ids.push_back(id);
    }
  }
}

std::uint32_t WfpEngineSim::pass_gate() {
  if (!commit_gate_) return wfp_code::ok;
  return offer_committed(commit_gate_);
}

// The view points into `filters_` and is only valid during the gate's call, which runs under the
// lock.
std::uint32_t WfpEngineSim::offer_committed(const CommitGate& gate) {
  std::vector<CommittedFilter> view;
  view.reserve(filters_.size());
  filters_.for_each([&](std::uint64_t id, const CompactFilter& f) { view.push_back(CommittedFilter{id, &f}); });
  return gate(view);
}

// Compacts when the store says it is worth it. An open enumeration keeps deleted filters readable,
// so compaction waits while any session has one, unless `dead()` has reached `size()` plus 64.
void WfpEngineSim::tidy_filters() {
  if (!filters_.worth_compacting()) return;
  // An open snapshot may still show dead filters; they are kept for it, but not without end
  // (a client that keeps one open while others replace their filters would make them pile up).
  if (filters_.dead() < filters_.size() + 64)
    for (const auto& [session_id, session] : sessions_)
      if (!session.enums.empty()) return;
  filters_.compact();
  shapes_.sweep();
}

namespace {

// Whether `held` may grow by `more` within `limit`.
bool within(std::size_t held, std::size_t more, std::size_t limit) { return held <= limit && more <= limit - held; }

}  // namespace

// Room shared by every account but root: the total less root's reserve, never below 0 (total 1000,
// reserve 200 gives 800).
std::size_t WfpEngineSim::Quota::accounts_room() const { return total - std::min(total, kept_for_root); }

// Every account is held to the total; root to that alone, the others also to the room of all
// accounts together and to their own share.
bool WfpEngineSim::Quota::allows(std::uint32_t account, const Held& held, std::size_t more) const {
  if (!within(held.in_all, more, total)) return false;
  return account == ROOT_ACCOUNT ||
         (within(held.by_accounts, more, accounts_room()) && within(held.by_account, more, per_account));
}

// Picks the quota of `bound` and, on refusal, notes which limit was hit and its size.
std::uint32_t WfpEngineSim::check_quota(SessionRec& session, Bound bound, const Quota::Held& held, std::size_t more) {
  const Quota& quota = bound == Bound::Filters       ? quotas_.filters
                       : bound == Bound::FilterBytes ? quotas_.filter_bytes
                                                     : quotas_.enumerated;
  if (quota.allows(session.account, held, more)) return wfp_code::ok;
  const bool root = session.account == ROOT_ACCOUNT;
  const bool share = !root && !within(held.by_account, more, quota.per_account);
  const bool accounts = !root && !share && within(held.in_all, more, quota.total);
  // The account's own share is named first, then the room of accounts when the total still had
  // space, else the total. With total 1000, reserve 200 and share 500, an account holding 100 of
  // the accounts' 700, 750 in all, asking for 150 passes its share and the total but exceeds 800:
  // the refusal names 800.
  session.refusal = Refusal{bound, share, share ? quota.per_account : accounts ? quota.accounts_room() : quota.total};
  return wfp_code::not_enough_quota;
}

// Counts filters, or their shape bytes when `bytes`; the accounts' part is the total less what
// root and NO_ACCOUNT hold.
WfpEngineSim::Quota::Held WfpEngineSim::filters_held(std::uint32_t account, bool bytes) const {
  const FilterUsage& usage = filters_.usage();
  auto of = [&](const FilterUsage::Held& h) { return bytes ? h.shape_bytes : h.filters; };
  const std::size_t in_all = of(usage.total());
  return {of(usage.of(account)), in_all, in_all - of(usage.of(ROOT_ACCOUNT)) - of(usage.of(NO_ACCOUNT))};
}

// What is enumerated is the ids held by every open snapshot of every session, counted the same
// three ways as filters.
WfpEngineSim::Quota::Held WfpEngineSim::enumerated_held(std::uint32_t account) const {
  Quota::Held held;
  for (const auto& [id, session] : sessions_) {
    for (const auto& [handle, state] : session.enums) {
      held.in_all += state.snapshot.size();
      if (session.account == account) held.by_account += state.snapshot.size();
      if (session.account != ROOT_ACCOUNT) held.by_accounts += state.snapshot.size();
    }
  }
  return held;
}

void WfpEngineSim::set_quotas(const Quotas& quotas) {
  std::lock_guard lock(mutex_);
  quotas_ = quotas;
}

// The latest refusal the session got, by a quota or by a full state file; none for an unknown
// handle.
std::optional<WfpEngineSim::Refusal> WfpEngineSim::last_refusal(WfpSessionHandle handle) {
  std::lock_guard lock(mutex_);
  SessionRec* session = find_session(handle);
  if (!session) return std::nullopt;
  return session->refusal;
}

FilterUsage::Held WfpEngineSim::usage_of(std::uint32_t account) {
  std::lock_guard lock(mutex_);
  return filters_.usage().of(account);
}

FilterUsage::Held WfpEngineSim::usage() {
  std::lock_guard lock(mutex_);
  return filters_.usage().total();
}

// Undoes the steps last first, so a filter added and then deleted in one log is revived and then
// erased; deleted providers and sublayers go back as the nodes extracted from their maps.
void WfpEngineSim::rollback(UndoLog& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    std::visit(
        [&](auto& step) {
          using T = std::decay_t<decltype(step)>;
          if constexpr (std::is_same_v<T, FilterAdded>) {
            for (std::uint64_t i = 0; i < step.ids.count; ++i) filters_.erase(step.ids.first + i);
          } else if constexpr (std::is_same_v<T, FilterDeleted>) {
            for (std::uint64_t i = 0; i < step.ids.count; ++i) filters_.revive(step.ids.first + i);
          } else if constexpr (std::is_same_v<T, ProviderAdded>) {
            providers_.erase(step.key);
          } else if constexpr (std::is_same_v<T, ProviderDeleted>) {
            providers_.insert(std::move(step.node));
          } else if constexpr (std::is_same_v<T, SublayerAdded>) {
            sublayers_.erase(step.key);
          } else {
            sublayers_.insert(std::move(step.node));
          }
        },
        *it);
  }
  undo.clear();
}

// Deleted filters are compacted only here, since until the end rollback and `take_back` may revive
// them; then every session waiting for its turn is woken.
void WfpEngineSim::end_txn(std::uint64_t session_id, SessionRec& session) {
  session.in_txn = false;
  session.txn_touched_persistent = false;
  session.txn_filters_persistent = false;
  session.txn_filters = TxnFilters{};
  session.undo.clear();
  tidy_filters();
  if (txn_owner_ == session_id) txn_owner_ = 0;
  txn_cv_.notify_all();
}

// A provider is in use while any sublayer or any held filter names it; the filter check visits
// every filter.
bool WfpEngineSim::provider_in_use(const Guid& key) const {
  for (const auto& [k, rec] : sublayers_)
    if (rec.sublayer.provider_key == key) return true;
  bool used = false;
  filters_.for_each([&](std::uint64_t, const CompactFilter& f) { used |= f.shape().provider_key == key; });
  return used;
}

bool WfpEngineSim::sublayer_in_use(const Guid& key) const {
  bool used = false;
  filters_.for_each([&](std::uint64_t, const CompactFilter& f) { used |= f.shape().sublayer == key; });
  return used;
}

// Taking the entry out first means `deliver` no longer picks it; the wait releases the lock, and
// the shared pointer keeps the in-flight count alive meanwhile.
void WfpEngineSim::cancel_subscription(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return;
  std::shared_ptr<Subscription> subscription = it->second;
  subscriptions_.erase(it);  // no delivery starts from here on
  events_cv_.wait(lock, [&] { return subscription->in_flight == 0; });
}

// Each target counts as in flight before the lock is released, so `cancel_subscription` waits for
// this delivery to finish.
void WfpEngineSim::deliver(const WfpNetEvent& event, std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<Subscription>> targets;
  for (auto& [id, subscription] : subscriptions_) {
    ++subscription->in_flight;
    targets.push_back(subscription);
  }
  // Callbacks run without the lock, so one may call into the engine without waiting for itself.
  lock.unlock();
  for (auto& target : targets) target->callback(target->context, &event);
  lock.lock();
  for (auto& target : targets) --target->in_flight;
  events_cv_.notify_all();
}

// ---- Sessions and options ----

std::uint32_t WfpEngineSim::engine_open(std::uint32_t authn_service, const WfpSession& session,
                                       WfpSessionHandle& out) {
  return engine_open_in_scope(0, ROOT_ACCOUNT, authn_service, session, out);
}

// The authentication service is ignored; scope and account decide which dynamic filters the
// session sees and which quotas it is held to.
std::uint32_t WfpEngineSim::engine_open_in_scope(std::uint64_t scope, std::uint32_t account, std::uint32_t,
                                                 const WfpSession& session, WfpSessionHandle& out) {
  std::lock_guard lock(mutex_);
  if (auto status = injected(WfpCall::EngineOpen)) return status;
  // The file is read again only while no transaction is open: a reload replaces the persistent
  // objects that the owner's undo log would restore.
  if (txn_owner_ == 0) refresh_from_file();
  if (store_corrupt_) return wfp_code::file_corrupt;
  // Sessions, enumerations and subscriptions take their ids from one counter, so no two handles
  // share a value.
  std::uint64_t id = next_handle_++;
  SessionRec& rec = sessions_[id];
  rec.spec = session;
  rec.scope = scope;
  rec.account = account;
  out = WfpSessionHandle{id};
  return wfp_code::ok;
}

// A generation of 0 means the session has not committed yet, hence none.
std::optional<std::uint64_t> WfpEngineSim::committed_generation(WfpSessionHandle handle) {
  std::lock_guard lock(mutex_);
  SessionRec* session = find_session(handle);
  if (!session || session->committed_generation == 0) return std::nullopt;
  return session->committed_generation;
}

std::optional<WfpEngineSim::TransactionFacts> WfpEngineSim::transaction_facts(WfpSessionHandle handle) {
  std::lock_guard lock(mutex_);
  SessionRec* session = find_session(handle);
  if (!session || !session->in_txn) return std::nullopt;
  TransactionFacts facts;
  facts.next_filter_id = next_filter_id_;
  facts.generation = generation_;
  for (const auto& [key, rec] : providers_) facts.providers.emplace_back(key, rec.provider.persistent);
  for (const auto& [key, rec] : sublayers_) facts.sublayers.emplace_back(key, rec.sublayer.persistent);
  return facts;
}

// Order matters: an open transaction is rolled back, the session's subscriptions end, and only
// then does a dynamic session remove what it owns, filters before sublayers before providers,
// since each may be in use by the next.
void WfpEngineSim::close_session_locked(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
  SessionRec& session = sessions_.at(id);
  if (session.in_txn) {
    rollback(session.undo);
    end_txn(id, session);
  }
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    auto next = std::next(it);
    if (it->second->session == id) {
      std::uint64_t sub_id = it->first;
      cancel_subscription(lock, sub_id);
      // `cancel_subscription` released the lock while waiting, so the map may have changed; the
      // walk resumes after this id instead of using a stale iterator.
      next = subscriptions_.upper_bound(sub_id);
    }
    it = next;
  }
  if (session.spec.dynamic) {
    // A default session spec waits without limit: the session's dynamic filters do not vanish
    // under another session's transaction.
    wait_turn(lock, id, WfpSession{});
    if (filters_.erase_if([&](const CompactFilter& f) { return f.shape().dynamic_owner == id; }) != 0) {
      ++generation_;
      pass_gate();
      tidy_filters();
    }
    // Objects that another session's objects still use stay, as if added by that session.
    for (auto it = sublayers_.begin(); it != sublayers_.end();) {
      // Sublayers go first, so providers that only this session's sublayers used are free to go in
      // the next loop.
      if (it->second.dynamic_owner == id && !sublayer_in_use(it->first)) {
        it = sublayers_.erase(it);
      } else {
        if (it->second.dynamic_owner == id) it->second.dynamic_owner = 0;
        ++it;
      }
    }
    for (auto it = providers_.begin(); it != providers_.end();) {
      if (it->second.dynamic_owner == id && !provider_in_use(it->first)) {
        it = providers_.erase(it);
      } else {
        if (it->second.dynamic_owner == id) it->second.dynamic_owner = 0;
        ++it;
      }
    }
  }
  sessions_.erase(id);
}

std::uint32_t WfpEngineSim::engine_close(WfpSessionHandle handle) {
  std::unique_lock lock(mutex_);
  if (auto status = injected(WfpCall::EngineClose)) return status;
  if (!find_session(handle)) return wfp_code::invalid_handle;
  close_session_locked(lock, handle.value);
  return wfp_code::ok;
}

// The flag is engine-wide: any session's call turns drop events on or off for every
// classification.
std::uint32_t WfpEngineSim::set_collect_net_events(WfpSessionHandle handle, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  if (auto status = injected(WfpCall::SetOption)) return status;
  if (!find_session(handle)) return wfp_code::invalid_handle;
  collect_net_events_ = value != 0;
  return wfp_code::ok;
}

// ---- Providers and sublayers ----

std::uint32_t WfpEngineSim::provider_add(WfpSessionHandle handle, const WfpProvider& provider) {
  std::unique_lock lock(mutex_);
  if (auto status = injected(WfpCall::ProviderAdd)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  if (auto status = wait_turn(lock, handle.value, session->spec)) return status;
  // A provider needs a display name and a new key; a dynamic session may not add a persistent one.
  return mutate(*session, false, [&](UndoLog& undo, bool& touched) -> std::uint32_t {
    if (provider.display_name.empty()) return wfp_code::null_display_name;
    if (providers_.contains(provider.key)) return wfp_code::already_exists;
    if (provider.persistent && session->spec.dynamic) return wfp_code::dynamic_session_in_progress;
    // Providers of a dynamic session remember their owner, so closing the session can remove them.
    providers_.emplace(provider.key, ProviderRec{provider, session->spec.dynamic ? handle.value : 0});
    undo.push_back(ProviderAdded{provider.key});
    touched = provider.persistent;
    return wfp_code::ok;
  });
}

std::uint32_t WfpEngineSim::provider_delete_by_key(WfpSessionHandle handle, const Guid& key) {
  std::unique_lock lock(mutex_);
  if (auto status = injected(WfpCall::ProviderDelete)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  if (auto status = wait_turn(lock, handle.value, session->spec)) return status;
  return mutate(*session, false, [&](UndoLog& undo, bool& touched) -> std::uint32_t {
    auto it = providers_.find(key);
    if (it == providers_.end()) return wfp_code::provider_not_found;
    if (provider_in_use(key)) return wfp_code::in_use;
    touched = it->second.provider.persistent;
    // The extracted node is kept in the undo step and goes back whole on rollback.
    undo.push_back(ProviderDeleted{providers_.extract(it)});
    return wfp_code::ok;
  });
}

std::uint32_t WfpEngineSim::sublayer_add(WfpSessionHandle handle, const WfpSublayer& sublayer) {
  std::unique_lock lock(mutex_);
  if (auto status = injected(WfpCall::SublayerAdd)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  if (auto status = wait_turn(lock, handle.value, session->spec)) return status;
  return mutate(*session, false, [&](UndoLog& undo, bool& touched) -> std::uint32_t {
    if (sublayer.display_name.empty()) return wfp_code::null_display_name;
    if (sublayers_.contains(sublayer.key)) return wfp_code::already_exists;
    if (sublayer.persistent && session->spec.dynamic) return wfp_code::dynamic_session_in_progress;
    if (sublayer.provider_key) {
      auto provider = providers_.find(*sublayer.provider_key);
      if (provider == providers_.end()) return wfp_code::provider_not_found;
      // A persistent sublayer cannot hang from a provider that vanishes with its session.
      if (sublayer.persistent && !provider->second.provider.persistent) return wfp_code::lifetime_mismatch;
    }
    sublayers_.emplace(sublayer.key, SublayerRec{sublayer, session->spec.dynamic ? handle.value : 0});
    undo.push_back(SublayerAdded{sublayer.key});
    touched = sublayer.persistent;
    return wfp_code::ok;
  });
}

std::uint32_t WfpEngineSim::sublayer_delete_by_key(WfpSessionHandle handle, const Guid& key) {
  std::unique_lock lock(mutex_);
  if (auto status = injected(WfpCall::SublayerDelete)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  if (auto status = wait_turn(lock, handle.value, session->spec)) return status;
  return mutate(*session, false, [&](UndoLog& undo, bool& touched) -> std::uint32_t {
    auto it = sublayers_.find(key);
    if (it == sublayers_.end()) return wfp_code::sublayer_not_found;
    if (sublayer_in_use(key)) return wfp_code::in_use;
    touched = it->second.sublayer.persistent;
    undo.push_back(SublayerDeleted{sublayers_.extract(it)});
    return wfp_code::ok;
  });
}

// ---- Transactions ----

std::uint32_t WfpEngineSim::transaction_begin(WfpSessionHandle handle) {
  // A session may hold one transaction; beginning waits for its turn, then reads the file again so
  // it starts from what other processes committed, and only then takes ownership.
  std::unique_lock lock(mutex_);
  if (auto status = injected(WfpCall::TransactionBegin)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  if (session->in_txn) return wfp_code::txn_in_progress;
  if (auto status = wait_turn(lock, handle.value, session->spec)) return status;
  refresh_from_file();
  if (store_corrupt_) return wfp_code::file_corrupt;
  txn_owner_ = handle.value;
  session->in_txn = true;
  return wfp_code::ok;
}

// Unlike the other calls, an injected failure here still ends an open transaction, rolled back.
std::uint32_t WfpEngineSim::transaction_commit(WfpSessionHandle handle) {
  std::lock_guard lock(mutex_);
  std::uint32_t injected_status = injected(WfpCall::TransactionCommit);
  SessionRec* session = find_session(handle);
  if (injected_status) {
    if (session && session->in_txn) {
      rollback(session->undo);
      end_txn(handle.value, *session);
    }
    return injected_status;
  }
  if (!session) return wfp_code::invalid_handle;
  if (!session->in_txn) return wfp_code::no_txn_in_progress;
  std::uint32_t status = wfp_code::ok;
  const bool gated = changes_filters(session->txn_filters);
  // Saving is needed when a persistent provider or sublayer changed, or persistent filters changed
  // and the filter set really differs; deleting and taking back every persistent filter writes
  // nothing.
  const bool save_needed = session->txn_touched_persistent || (gated && session->txn_filters_persistent);
  // The state file first, as in `mutate`.
  std::optional<std::uint64_t> recorded;
  if (save_needed) {
    if (auto written = record(session->undo)) {
      recorded = *written;
    } else {
      status = written.error();
      if (status == wfp_code::not_enough_quota) session->refusal = Refusal{Bound::StateFile, false, writable_bytes()};
    }
  }
  if (status == wfp_code::ok && gated) status = pass_gate();
  if (status != wfp_code::ok) {
    rollback(session->undo);
    // As in `mutate`: memory first, so a snapshot written by `unrecord` holds the state before the
    // transaction.
    if (recorded) unrecord(*recorded);
  } else if (gated) {
    ++generation_;
  }
  // Set on every successful commit, also one that changed nothing.
  if (status == wfp_code::ok) session->committed_generation = generation_;
  end_txn(handle.value, *session);
  return status;
}

std::uint32_t WfpEngineSim::transaction_abort(WfpSessionHandle handle) {
  std::lock_guard lock(mutex_);
  if (auto status = injected(WfpCall::TransactionAbort)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  if (!session->in_txn) return wfp_code::no_txn_in_progress;
  rollback(session->undo);
  end_txn(handle.value, *session);
  return wfp_code::ok;
}

// ---- Application ids ----

std::uint32_t WfpEngineSim::app_id_from_file_name(std::string_view path, std::vector<std::uint8_t>& app_id) {
  {
    // The lock is held only for the injection; the rest reads the file system alone.
    std::lock_guard lock(mutex_);
    if (auto status = injected(WfpCall::AppIdFromFileName)) return status;
  }
  // An empty path or a missing file in an existing folder gives file_not_found; a missing folder,
  // or a path that cannot be made absolute, gives path_not_found.
  if (path.empty()) return wfp_code::file_not_found;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path_from_utf8(path), ec).lexically_normal();
  if (ec) return wfp_code::path_not_found;
  if (!std::filesystem::exists(full, ec)) {
    return std::filesystem::is_directory(full.parent_path(), ec) ? wfp_code::file_not_found
                                                                 : wfp_code::path_not_found;
  }
  // The blob is the absolute, normalized path with ASCII letters lowered, as little-endian UTF-16
  // with a terminating NUL: "/x" gives 2F 00 78 00 00 00.
  std::u16string units = utf8_to_utf16(ascii_lower(path_utf8(full)));
  units.push_back(u'\0');
  app_id.clear();
  app_id.reserve(units.size() * 2);
  for (char16_t unit : units) {
    app_id.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    app_id.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return wfp_code::ok;
}

// ---- Filters ----

std::uint32_t WfpEngineSim::filter_add(WfpSessionHandle handle, const WfpFilter& filter, std::uint64_t& id) {
  std::unique_lock lock(mutex_);
  if (auto status = injected(WfpCall::FilterAdd)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  if (auto status = wait_turn(lock, handle.value, session->spec)) return status;
  // Filters always count as filter changes, for the gate and for the transaction's save.
  return mutate(*session, true, [&](UndoLog& undo, bool& touched) -> std::uint32_t {
    auto provider = [&](const Guid& key) -> std::optional<bool> {
      auto it = providers_.find(key);
      if (it == providers_.end()) return std::nullopt;
      return it->second.provider.persistent;
    };
    auto sublayer = [&](const Guid& key) -> std::optional<bool> {
      auto it = sublayers_.find(key);
      if (it == sublayers_.end()) return std::nullopt;
      return it->second.sublayer.persistent;
    };
    if (auto status = check_filter_add(filter, session->spec.dynamic, provider, sublayer)) return status;
    const std::uint64_t owner = session->spec.dynamic ? handle.value : 0;
    touched = filter.persistent;
    CompactFilter made = shapes_.make(filter, owner);
    if (session->in_txn) {
      // Inside a transaction a taken-back filter keeps its old id and is not checked against the
      // quotas again.
      if (std::optional<std::uint64_t> back = take_back(session->txn_filters, made)) {
        log_filter_step<FilterAdded>(undo, *back);
        id = *back;
        return wfp_code::ok;
      }
    }
    // A filter taken back was held before; a new one is within the bounds or not added.
    if (auto status = check_quota(*session, Bound::Filters, filters_held(session->account, false), 1)) return status;
    // A new filter is checked against the count of filters, then against shape bytes, which only
    // the first live filter of a shape pays; later ones share its shape.
    const std::size_t new_bytes = made.shape().charge.live == 0 ? made.shape().charge.bytes : 0;
    if (auto status = check_quota(*session, Bound::FilterBytes, filters_held(session->account, true), new_bytes))
      return status;
    // Counted so `changes_filters` sees that the transaction added a filter that was not there
    // before.
    if (session->in_txn) ++session->txn_filters.added_anew;
    std::uint64_t new_id = next_filter_id_++;
    filters_.insert(new_id, std::move(made), session->account);
    log_filter_step<FilterAdded>(undo, new_id);
    id = new_id;
    return wfp_code::ok;
  });
}

std::uint32_t WfpEngineSim::filter_delete_by_id(WfpSessionHandle handle, std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (auto status = injected(WfpCall::FilterDelete)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  if (auto status = wait_turn(lock, handle.value, session->spec)) return status;
  // A filter of another scope's dynamic session is reported as not found, like one that does not
  // exist.
  return mutate(*session, true, [&](UndoLog& undo, bool& touched) -> std::uint32_t {
    const CompactFilter* found = filters_.find(id);
    if (!found || !visible_to(*session, *found)) return wfp_code::filter_not_found;
    touched = found->shape().persistent;
    filters_.erase(id);
    log_filter_step<FilterDeleted>(undo, id);
    if (session->in_txn) {
      TxnFilters& txn = session->txn_filters;
      // Consecutive ids extend the last run; these runs are what `take_back` walks later.
      if (!txn.deleted.empty() && txn.deleted.back().first + txn.deleted.back().count == id) ++txn.deleted.back().count;
      else txn.deleted.push_back(IdRun{id, 1});
      ++txn.deleted_count;
      // After the adds began, taking back would need the deleted ids sorted again.
      txn.closed |= txn.sorted;
    }
    return wfp_code::ok;
  });
}

// The snapshot holds only ids, counted first against the enumeration quota and then gathered; each
// filter is read when its page is asked for.
std::uint32_t WfpEngineSim::filter_create_enum_handle(WfpSessionHandle handle, const WfpFilterEnumTemplate& tmpl,
                                                      WfpEnumHandle& out) {
  std::unique_lock lock(mutex_);
  if (auto status = injected(WfpCall::FilterCreateEnumHandle)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  if (!is_connect_layer(tmpl.layer)) return wfp_code::layer_not_found;
  if (auto status = wait_turn(lock, handle.value, session->spec)) return status;
  // A snapshot costs what it shows: counted first, within the bounds, and held in one piece.
  auto shown = [&](const CompactFilter& f) {
    const FilterShape& shape = f.shape();
    return shape.layer == tmpl.layer && (!tmpl.provider_key || shape.provider_key == tmpl.provider_key) &&
           (shape.action & tmpl.action_mask) != 0 && visible_to(*session, f);
  };
  // Two passes over the filters: one to count for the quota, one to fill a vector reserved to that
  // size.
  std::size_t count = 0;
  filters_.for_each([&](std::uint64_t, const CompactFilter& f) { count += shown(f) ? 1 : 0; });
  if (auto status = check_quota(*session, Bound::Enumerated, enumerated_held(session->account), count)) return status;
  EnumState state;
  state.snapshot.reserve(count);
  filters_.for_each([&](std::uint64_t id, const CompactFilter& f) {
    if (shown(f)) state.snapshot.push_back(id);
  });
  std::uint64_t enum_id = next_handle_++;
  session->enums.emplace(enum_id, std::move(state));
  out = WfpEnumHandle{enum_id};
  return wfp_code::ok;
}

// Earlier elements of `page` are reused, so their storage serves again; on failure the page is
// emptied.
std::uint32_t WfpEngineSim::filter_enum(WfpSessionHandle handle, WfpEnumHandle enum_handle, std::uint32_t max_entries,
                                        std::vector<WfpFilterEntry>& page) {
  std::size_t count = 0;
  const auto take = [&](const WfpFilterEntry& entry, WfpFilterOwner) {
    // The page grows only when it holds fewer elements than are filled.
    if (count == page.size()) page.emplace_back();
    page[count].id = entry.id;
    page[count].filter = entry.filter;
    ++count;
    return true;
  };
  const std::uint32_t status = read_enum(handle, enum_handle, max_entries, take);
  // A page left empty after success means the snapshot is read to its end.
  page.resize(status == wfp_code::ok ? count : 0);
  return status;
}

std::uint32_t WfpEngineSim::filter_enum_each(WfpSessionHandle handle, WfpEnumHandle enum_handle,
                                             std::uint32_t max_entries, const EnumTake& take) {
  return read_enum(handle, enum_handle, max_entries, take);
}

// Ids of filters no longer held are skipped without counting toward `max_entries`.
std::uint32_t WfpEngineSim::read_enum(WfpSessionHandle handle, WfpEnumHandle enum_handle, std::uint32_t max_entries,
                                      const EnumTake& take) {
  std::lock_guard lock(mutex_);
  if (auto status = injected(WfpCall::FilterEnum)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  auto it = session->enums.find(enum_handle.value);
  if (it == session->enums.end()) return wfp_code::invalid_enumerator;
  EnumState& state = it->second;
  WfpFilterEntry entry;  // its storage used again for each filter
  // `state.next` stays behind the last filter handed on, so the next call resumes there.
  for (std::uint32_t taken = 0; taken < max_entries && state.next < state.snapshot.size();) {
    const std::uint64_t id = state.snapshot[state.next];
    const CompactFilter* filter = filters_.find_any(id);
    if (!filter) {  // deleted, and no longer kept for open snapshots
      ++state.next;
      continue;
    }
    entry.id = id;
    filter->expand_into(entry.filter);
    const std::uint64_t owner = filter->shape().dynamic_owner;
    // Persistent and static filters report no owner; dynamic ones are this session's or another's.
    const WfpFilterOwner whose = owner == 0                ? WfpFilterOwner::None
                                 : owner == handle.value ? WfpFilterOwner::ThisSession
                                                         : WfpFilterOwner::OtherSession;
    // A consumer that returns false stops the page before this filter is counted, so the next call
    // hands it on again.
    if (!take(entry, whose)) break;
    ++state.next;
    ++taken;
  }
  return wfp_code::ok;
}

std::uint32_t WfpEngineSim::filter_destroy_enum_handle(WfpSessionHandle handle, WfpEnumHandle enum_handle) {
  std::lock_guard lock(mutex_);
  if (auto status = injected(WfpCall::FilterDestroyEnumHandle)) return status;
  SessionRec* session = find_session(handle);
  if (!session) return wfp_code::invalid_handle;
  if (!session->enums.erase(enum_handle.value)) return wfp_code::invalid_enumerator;
  // Closing a snapshot may free deleted filters it kept, but not during a transaction, whose
  // rollback may still revive them.
  if (txn_owner_ == 0) tidy_filters();
  return wfp_code::ok;
}

// ---- Net events ----

std::uint32_t WfpEngineSim::net_event_subscribe(WfpSessionHandle handle, WfpNetEventCallback callback, void* context,
                                                WfpSubscriptionHandle& out) {
  std::lock_guard lock(mutex_);
  if (auto status = injected(WfpCall::NetEventSubscribe)) return status;
  if (!find_session(handle)) return wfp_code::invalid_handle;
  // A null callback is refused with invalid_handle.
  if (!callback) return wfp_code::invalid_handle;
  std::uint64_t id = next_handle_++;
  auto subscription = std::make_shared<Subscription>();
  subscription->session = handle.value;
  subscription->callback = callback;
  subscription->context = context;
  subscriptions_.emplace(id, std::move(subscription));
  out = WfpSubscriptionHandle{id};
  return wfp_code::ok;
}

std::uint32_t WfpEngineSim::net_event_unsubscribe(WfpSessionHandle handle, WfpSubscriptionHandle subscription) {
  std::unique_lock lock(mutex_);
  if (auto status = injected(WfpCall::NetEventUnsubscribe)) return status;
  if (!find_session(handle)) return wfp_code::invalid_handle;
  auto it = subscriptions_.find(subscription.value);
  // Only the session that subscribed may unsubscribe.
  if (it == subscriptions_.end() || it->second->session != handle.value) return wfp_code::invalid_handle;
  cancel_subscription(lock, subscription.value);
  return wfp_code::ok;
}

// ---- Test hooks ----

void WfpEngineSim::fail_call(WfpCall call, unsigned nth, std::uint32_t status, unsigned times) {
  // Failures count from the calls made so far: `nth` 1 is the next call (0 is taken as 1), and
  // `times` 0 fails every call from then on.
  std::lock_guard lock(mutex_);
  auto index = static_cast<std::size_t>(call);
  unsigned first = calls_[index] + std::max(nth, 1u);
  injections_[index].push_back(Injection{first, times == 0 ? 0 : first + times - 1, status});
}

void WfpEngineSim::say_not_filtering(std::string why) {
  std::lock_guard lock(mutex_);
  not_filtering_ = std::move(why);
}

std::string WfpEngineSim::not_filtering(WfpSessionHandle) {
  std::lock_guard lock(mutex_);
  return not_filtering_;
}

unsigned WfpEngineSim::call_count(WfpCall call) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<std::size_t>(call)];
}

// Waits until no transaction is open, then picks the deciding filter of each matching sublayer and
// across sublayers lets any block win over a permit, among equal actions the sublayer of higher
// weight; a sublayer not held counts weight 0. A permit in a sublayer of weight 10 and a block in
// one of weight 1 give the block.
WfpEngineSim::ClassifyResult WfpEngineSim::classify(const ClassifyRequest& request) {
  std::unique_lock lock(mutex_);
  wait_no_txn(lock);
  // The deciding filter of each sublayer: highest weight, then lowest id.
  std::map<Guid, std::pair<std::uint64_t, const FilterShape*>> decisions;
  filters_.for_each([&](std::uint64_t id, const CompactFilter& f) {
    const FilterShape& shape = f.shape();
    if (shape.layer != request.layer || !filter_matches(f, request.remote, request.app_id)) return;
    auto [it, inserted] = decisions.try_emplace(shape.sublayer, id, &shape);
    if (!inserted && shape.weight > it->second.second->weight) it->second = {id, &shape};
  });
  ClassifyResult result;
  std::uint16_t best_weight = 0;
  // The first decision taken sets the result, since `result.action` starts at 0.
  for (const auto& [sublayer, decision] : decisions) {
    auto found = sublayers_.find(sublayer);
    std::uint16_t weight = found == sublayers_.end() ? 0 : found->second.sublayer.weight;
    std::uint32_t action = decision.second->action;
    bool better = result.action == 0 || (action == WFP_ACTION_BLOCK && result.action != WFP_ACTION_BLOCK) ||
                  (action == result.action && weight > best_weight);
    if (better) {
      result = ClassifyResult{action, decision.first};
      best_weight = weight;
    }
  }
  // A drop event is sent only for a block, when the request asks for it and collection is on;
  // `deliver` releases the lock while callbacks run.
  if (result.action == WFP_ACTION_BLOCK && request.report_drop && collect_net_events_) {
    WfpNetEvent event;
    bool v4 = request.layer == LAYER_ALE_AUTH_CONNECT_V4;
    event.header.ip_version = v4 ? WfpIpVersion::V4 : WfpIpVersion::V6;
    event.header.ip_protocol = request.protocol;
    if (v4) event.header.remote_addr_v4 = request.remote.v4_host_order();
    else event.header.remote_addr_v6 = request.remote.bytes;
    event.header.local_port = request.local_port;
    event.header.remote_port = request.remote_port;
    event.header.app_id = request.app_id;
    // The event names the deciding filter and the kernel layer id of the layer classified.
    event.classify_drop = WfpClassifyDrop{result.filter_id, v4 ? LAYER_ID_CONNECT_V4 : LAYER_ID_CONNECT_V6};
    deliver(event, lock);
  }
  return result;
}

void WfpEngineSim::inject_net_event(const WfpNetEvent& event) {
  std::unique_lock lock(mutex_);
  deliver(event, lock);
}

std::vector<WfpEngineSim::StoredFilter> WfpEngineSim::stored_filters() {
  std::unique_lock lock(mutex_);
  wait_no_txn(lock);
  std::vector<StoredFilter> out;
  out.reserve(filters_.size());
  filters_.for_each([&](std::uint64_t id, const CompactFilter& f) {
    out.push_back(StoredFilter{id, f.expand(), f.shape().dynamic_owner != 0});
  });
  return out;
}

std::vector<WfpProvider> WfpEngineSim::stored_providers() {
  std::unique_lock lock(mutex_);
  wait_no_txn(lock);
  std::vector<WfpProvider> out;
  for (const auto& [key, rec] : providers_) out.push_back(rec.provider);
  return out;
}

std::vector<WfpSublayer> WfpEngineSim::stored_sublayers() {
  std::unique_lock lock(mutex_);
  wait_no_txn(lock);
  std::vector<WfpSublayer> out;
  for (const auto& [key, rec] : sublayers_) out.push_back(rec.sublayer);
  return out;
}

bool WfpEngineSim::collecting_net_events() {
  std::lock_guard lock(mutex_);
  return collect_net_events_;
}

bool WfpEngineSim::store_damaged() {
  std::lock_guard lock(mutex_);
  if (txn_owner_ == 0) refresh_from_file();
  return store_corrupt_;
}

void WfpEngineSim::set_commit_gate(CommitGate gate) {
  std::lock_guard lock(mutex_);
  commit_gate_ = std::move(gate);
}

// Waits until no transaction is open, then asks `needed` under the lock; false passes without
// calling the gate.
std::uint32_t WfpEngineSim::pass_committed(const CommitGate& gate, const std::function<bool()>& needed) {
  std::unique_lock lock(mutex_);
  wait_no_txn(lock);
  if (needed && !needed()) return wfp_code::ok;
  return offer_committed(gate);
}

// Gives none at once while a transaction is open instead of waiting for it.
std::optional<std::uint32_t> WfpEngineSim::pass_committed_now(const CommitGate& gate,
                                                              const std::function<bool()>& needed) {
  std::unique_lock lock(mutex_);
  if (txn_owner_ != 0) return std::nullopt;
  if (needed && !needed()) return wfp_code::ok;
  return offer_committed(gate);
}

std::size_t WfpEngineSim::open_sessions() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// ---- Persistence ----

std::optional<std::size_t> WfpEngineSim::serialize_persistent(
    std::size_t limit, const std::function<bool(std::string_view)>& write) const {
  // Hands text to `write` in pieces of about a megabyte and stops as soon as the total would pass
  // `limit` or a write fails, giving none; otherwise gives the bytes written.
  std::string out;
  std::size_t written = 0;
  bool ok = true;
  // A piece at a time: a store of a million filters is never held whole.
  auto pass_on = [&](std::size_t at_least) {
    // `pass_on(0)` hands on whatever is left, also a piece smaller than a megabyte.
    if (!ok || out.size() < at_least) return;
    written += out.size();
    // The limit is checked before the piece is written, so a piece that would pass it is never
    // handed on.
    ok = written <= limit && write(out);
    out.clear();
  };
  append_store_header(out, next_filter_id_);
  for (const auto& [key, rec] : providers_)
    if (rec.provider.persistent) append_provider_line(out, rec.provider);
  for (const auto& [key, rec] : sublayers_)
    if (rec.sublayer.persistent) append_sublayer_line(out, rec.sublayer);
  FilterLines filter_lines;
  filters_.for_each([&](std::uint64_t id, const CompactFilter& compact) {
    if (!ok || !compact.shape().persistent) return;
    filter_lines.append(out, id, compact);
    pass_on(SNAPSHOT_PIECE_BYTES);
  });
  pass_on(0);
  if (!ok) return std::nullopt;
  return written;
}

// Keeps 64 bytes free for a withdrawal: a limit of 1,000,000 leaves 999,936 for snapshots and
// blocks.
std::size_t WfpEngineSim::writable_bytes() const {
  return max_file_bytes_ - std::min(max_file_bytes_, WITHDRAWAL_ROOM);
}

// A stop of the serializer means the limit was reached (not_enough_quota); any other failure of
// the atomic write is a write_fault.
std::uint32_t WfpEngineSim::write_snapshot() {
  (void)create_private_folders(state_file_.parent_path());
  std::optional<std::size_t> size;
  auto written = write_file_atomic(state_file_, [&](const std::function<bool(std::string_view)>& write) {
    size = serialize_persistent(writable_bytes(), write);
    return size.has_value();
  });
  if (!written) return written.error() == kFillStopped && !size ? wfp_code::not_enough_quota : wfp_code::write_fault;
  // The new identity is remembered so `refresh_from_file` does not read this engine's own write
  // back; the journal starts empty after a snapshot.
  known_file_ = file_identity(state_file_);
  snapshot_bytes_ = *size;
  journal_bytes_ = 0;
  return wfp_code::ok;
}

// Gives the stamp of the journal block written, or 0 when the whole store was written as a
// snapshot. A snapshot is chosen when no file is known or the journal is as long as both the
// snapshot and 8 MiB: with a 20 MiB snapshot at 20 MiB of journal, with a 1 MiB snapshot only at 8
// MiB.
std::expected<std::uint64_t, std::uint32_t> WfpEngineSim::record(const UndoLog& undo) {
  const auto snapshot = [&]() -> std::expected<std::uint64_t, std::uint32_t> {
    if (std::uint32_t status = write_snapshot()) return std::unexpected(status);
    return 0;
  };
  // A new file, or a journal as long as the snapshot: the whole store, once.
  if (!known_file_ || journal_bytes_ >= std::max(JOURNAL_MIN_BYTES_BEFORE_SNAPSHOT, snapshot_bytes_)) return snapshot();
  // Gathers from the log the filter runs deleted and added and the keys of providers and sublayers
  // touched.
  std::vector<IdRun> deleted, added;
  std::vector<Guid> providers, sublayers;
  for (const Undo& step : undo) {
    if (auto* d = std::get_if<FilterDeleted>(&step)) deleted.push_back(d->ids);
    else if (auto* a = std::get_if<FilterAdded>(&step)) added.push_back(a->ids);
    else if (auto* p = std::get_if<ProviderAdded>(&step)) providers.push_back(p->key);
    else if (auto* pd = std::get_if<ProviderDeleted>(&step)) providers.push_back(pd->node.key());
    else if (auto* l = std::get_if<SublayerAdded>(&step)) sublayers.push_back(l->key);
    else sublayers.push_back(std::get<SublayerDeleted>(step).node.key());
  }
  // A filter taken back is both deleted and added: what changed is each side less the other,
  // worked out on runs of ids, not id by id (a replace of 700,000 filters makes a handful).
  const std::vector<IdRun> removed = runs_without(deleted, added);
  // A filter taken back is in both runs and so in neither result.
  const std::vector<IdRun> new_ones = runs_without(added, deleted);

  // The journal block's lines, built in memory.
  std::string lines;
  // A change as large as what the file holds (the first apply of a whole rule set) is written
  // as a snapshot at once: it costs the same, and the next change need not write it again. It
  // is known as soon as the lines reach that size, before the rest is written out for nothing.
  // So is a change too large to be held as one block, which is written in one piece.
  const auto as_large_as_the_file = [&] {
    return lines.size() >= BLOCK_MAX_BYTES ||
           (lines.size() >= JOURNAL_MIN_BYTES_BEFORE_SNAPSHOT && lines.size() + journal_bytes_ >= snapshot_bytes_);
  };
  // Persistent filters that are gone, as runs of ids.
  IdRun gone{0, 0};
  // Writes the run of gone ids built so far as one deletion line.
  auto flush_gone = [&] {
    if (gone.count != 0) append_filter_deletion(lines, gone.first, gone.count);
    gone = IdRun{0, 0};
  };
  // Only a persistent filter that is no longer live but still held as deleted counts as gone;
  // anything else breaks the run.
  for (const IdRun& run : removed) {
    for (std::uint64_t id = run.first; id < run.first + run.count; ++id) {
      const CompactFilter* held = filters_.find(id) ? nullptr : filters_.find_any(id);
      if (!held || !held->shape().persistent) {
        flush_gone();
        continue;
      }
      if (gone.count != 0 && gone.first + gone.count == id) {
        ++gone.count;
      } else {
        flush_gone();
        gone = IdRun{id, 1};
      }
    }
  }
  flush_gone();
  // Persistent filters that are new.
  FilterLines filter_lines;
  // New ids that are still live and persistent are written as filter lines, watching the size
  // after each.
  for (const IdRun& run : new_ones) {
    for (std::uint64_t id = run.first; id < run.first + run.count; ++id) {
      if (const CompactFilter* now = filters_.find(id); now && now->shape().persistent) {
        filter_lines.append(lines, id, *now);
        if (as_large_as_the_file()) return snapshot();
      }
    }
  }
  // Each touched key is written as its line when it now exists and is persistent, else as a
  // deletion.
  for (const Guid& key : providers) {
    auto it = providers_.find(key);
    if (it != providers_.end() && it->second.provider.persistent) append_provider_line(lines, it->second.provider);
    else append_provider_deletion(lines, key);
  }
  for (const Guid& key : sublayers) {
    auto it = sublayers_.find(key);
    if (it != sublayers_.end() && it->second.sublayer.persistent) append_sublayer_line(lines, it->second.sublayer);
    else append_sublayer_deletion(lines, key);
  }
  // The next id is recorded so a reload never hands out an id again.
  lines += "next-filter-id\t" + std::to_string(next_filter_id_) + "\n";
  if (as_large_as_the_file()) return snapshot();

  // Each block carries a stamp of its own, which a later withdrawal names.
  const std::uint64_t stamp = next_stamp_++;
  const std::string block = journal_block(stamp, lines);
  // A block the file has no room for: the whole store instead, which may still fit.
  if (snapshot_bytes_ + journal_bytes_ + block.size() > writable_bytes()) return snapshot();
  // A failed append is a write_fault; no snapshot is tried then.
  if (!append_durably(state_file_, block)) return std::unexpected(wfp_code::write_fault);
  known_file_ = file_identity(state_file_);
  journal_bytes_ += block.size();
  return stamp;
}

// A stamp of 0 marks a snapshot, which has nothing to withdraw, so the state as it is again is
// written whole.
void WfpEngineSim::unrecord(std::uint64_t stamp) {
  // Should the withdrawal not reach the file, a snapshot of the objects as they are again will.
  if (stamp != 0) {
    const std::string withdrawal = journal_withdrawal(stamp);
    if (append_durably(state_file_, withdrawal)) {
      known_file_ = file_identity(state_file_);
      journal_bytes_ += withdrawal.size();
      return;
    }
  }
  (void)write_snapshot();
}

// The file's identity decides: unchanged means nothing to read; gone means an empty store, the
// magic line alone.
void WfpEngineSim::refresh_from_file() {
  std::optional<FileIdentity> now = file_identity(state_file_);
  if (now == known_file_) return;
  known_file_ = now;
  if (!now) {
    store_corrupt_ = false;
    load(std::string(STORE_MAGIC) + "\n");
    return;
  }
  // The file is read up to the most it may hold.
  auto text = read_file(state_file_, max_file_bytes_);
  // A damaged store is left as it is (nothing overwrites it) and sessions cannot open or begin
  // a transaction until it is repaired or removed.
  store_corrupt_ = !text || !load(*text);
}

// Parsed into shapes kept by this engine; text that does not parse leaves every object as it was
// and gives false.
bool WfpEngineSim::load(const std::string& text) {
  std::optional<ParsedStore> parsed = parse_store(text, shapes_);
  if (!parsed) return false;
  StoredObjects& stored = parsed->objects;
  // The persistent objects now are exactly those of the file; objects of this process's
  // sessions that are not persistent stay.
  std::erase_if(providers_, [](const auto& e) { return e.second.provider.persistent; });
  // Dynamic and other non-persistent objects of this process's sessions stay; the persistent ones
  // are replaced by the file's.
  std::erase_if(sublayers_, [](const auto& e) { return e.second.sublayer.persistent; });
  filters_.erase_if([](const CompactFilter& f) { return f.shape().persistent; });
  // The filter set changed, so the generation moves even when the file held the same filters.
  ++generation_;
  for (auto& [key, provider] : stored.providers) providers_.try_emplace(key, ProviderRec{std::move(provider), 0});
  for (auto& [key, sublayer] : stored.sublayers) sublayers_.try_emplace(key, SublayerRec{std::move(sublayer), 0});
  for (auto& [id, f] : stored.filters) filters_.insert(id, std::move(f));
  tidy_filters();
  // The next id is past the largest of the counter, the file's own and the last id held, so no id
  // is used twice.
  std::uint64_t after_last = filters_.empty() ? 0 : *filters_.last_id() + 1;
  next_filter_id_ = std::max({next_filter_id_, stored.next_filter_id, after_last});
  snapshot_bytes_ = parsed->snapshot_bytes;
  journal_bytes_ = parsed->journal_bytes;
  return true;
}

}  // namespace hm
