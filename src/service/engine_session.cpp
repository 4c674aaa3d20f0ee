/*
 * Holds the per-connection state between a client and the filtering engine. EngineOutbox is the
 * queue the connection's writer thread drains. Replies pushed by the reader thread wait for room
 * under a byte bound. Events pushed from engine callbacks never wait; they are counted as lost
 * when over their bounds, and the losses are reported once room returns. EngineSession takes
 * decoded requests in order: the greeting, then Open, then requests passed to host_.api, taking a
 * transaction turn from host_.turn before changes and keeping filter, enumeration and subscription
 * counts against the connection's bounds. Streamed requests get no reply; their first failure
 * becomes the commit's status.
 */
#include "service/engine_session.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>
#include <utility>

namespace hm {

namespace ep = engine_protocol;

namespace {

// A reply of filters stops growing at about this size.
constexpr std::size_t ENTRIES_REPLY_BUDGET = std::size_t{1} << 20;

// Gives each session a distinct holder number for host_.turn; it is atomic because sessions are
// made on different connection threads.
std::atomic<std::uint64_t> next_turn_holder{1};

// A value outside the enum maps to None.
ep::Owner owner_of(WfpFilterOwner owner) {
  switch (owner) {
    case WfpFilterOwner::None: return ep::Owner::None;
    case WfpFilterOwner::ThisSession: return ep::Owner::ThisSession;
    case WfpFilterOwner::OtherSession: return ep::Owner::OtherSession;
  }
  return ep::Owner::None;
}

}  // namespace

// ---- The outbox ----

EngineOutbox::EngineOutbox(const ServiceBounds::Connection& bounds, ServiceLog& log, uid_t uid, std::string who)
    : max_events_(bounds.queued_events),
      max_event_bytes_(bounds.queued_event_bytes),
      max_reply_bytes_(bounds.queued_reply_bytes),
      log_(log),
      uid_(uid),
      who_(std::move(who)) {}

// Waits up to `limit` until queued reply bytes are below the bound or the outbox closes. The check
// comes before adding, so one frame may take the total past the bound: 60 KiB queued under 64 KiB
// plus a 10 KiB frame gives 70 KiB. On NoRoom the frame is left in place for the caller to try
// again.
EngineOutbox::Pushed EngineOutbox::push_reply(std::string& frame, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!room_.wait_for(lock, limit, [&] { return closed_ || reply_bytes_ < max_reply_bytes_; })) return Pushed::NoRoom;
  if (closed_) return Pushed::Closed;
  reply_bytes_ += frame.size();
  items_.push_back(Item{std::move(frame), false});
  ready_.notify_one();
  return Pushed::Queued;
}

// Called from engine callbacks, and never waits. The frame is encoded outside the lock, and an
// event over the count or byte bound is only counted in lost_ for its subscription.
void EngineOutbox::push_event(std::uint64_t subscription, const WfpNetEvent& event) {
  Item item;
  item.event = true;
  ep::encode(ep::NetEvent{subscription, event}, item.frame);
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (events_ >= max_events_ || event_bytes_ + item.frame.size() > max_event_bytes_) {
    // A report of drops lost upstream counts as all the drops it tells of.
    lost_[subscription] += event.type == WFP_NET_EVENT_TYPE_DROPS_LOST ? event.drops_lost : 1;
    return;
  }
  ++events_;
  event_bytes_ += item.frame.size();
  items_.push_back(std::move(item));
  ready_.notify_one();
}

// Once the queue has room again, each subscription that lost events hears how many.
void EngineOutbox::report_losses_locked() {
  // Loss reports are checked against the event count only and stop when it is full; the rest wait
  // for a later frame to be taken.
  for (auto it = lost_.begin(); it != lost_.end() && events_ < max_events_;) {
    WfpNetEvent lost;
    lost.type = WFP_NET_EVENT_TYPE_DROPS_LOST;
    lost.drops_lost = it->second;
    Item item;
    item.event = true;
    ep::encode(ep::NetEvent{it->first, lost}, item.frame);
    ++events_;
    event_bytes_ += item.frame.size();
    items_.push_back(std::move(item));
    log_.line(uid_, "drops lost",
              fmt::format("[engine] {}: {} drop events lost, the client reads too slowly", who_, it->second));
    it = lost_.erase(it);
  }
}

// Blocks the writer until there is a frame, the outbox closes, or a finish leaves nothing queued;
// a finish still hands out what is queued. Taking a reply wakes push_reply waiters, and any frame
// taken may make room for loss reports.
std::optional<std::string> EngineOutbox::next_frame() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || finishing_ || !items_.empty(); });
  if (closed_ || items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  if (item.event) {
    --events_;
    event_bytes_ -= item.frame.size();
  } else {
    reply_bytes_ -= item.frame.size();
    room_.notify_all();
  }
  if (!lost_.empty()) report_losses_locked();
  return std::move(item.frame);
}

// Lets the writer drain the queue and then stop, at the point where next_frame returns nothing.
void EngineOutbox::finish() {
  std::lock_guard lock(mutex_);
  finishing_ = true;
  ready_.notify_all();
}

// Notifies ready_, the condition wait_writer_ended waits on.
void EngineOutbox::writer_ended() {
  std::lock_guard lock(mutex_);
  writer_ended_ = true;
  ready_.notify_all();
}

// True when the writer ended within `limit`.
bool EngineOutbox::wait_writer_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ready_.wait_for(lock, limit, [&] { return writer_ended_; });
}

// Drops everything queued and zeroes the counts. Later pushes are refused or ignored, and both
// kinds of waiter wake.
void EngineOutbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
  events_ = event_bytes_ = reply_bytes_ = 0;
  ready_.notify_all();
  room_.notify_all();
}

// ---- The session ----

EngineSession::EngineSession(EngineHost& host, EnginePeer peer, std::string who, const ServiceBounds& bounds,
                             int client_fd)
    : host_(host),
      peer_(peer),
      who_(std::move(who)),
      bounds_(bounds),
      client_fd_(client_fd),
      turn_holder_(next_turn_holder++),
      outbox_(bounds.connection, host.log, peer.uid, who_) {}

// The engine session closes first, which ends its subscriptions, and the outbox closes after.
EngineSession::~EngineSession() {
  close_engine_session();
  outbox_.close();
}

// A second call returns at once, since session_ is reset. Closing also releases this holder's turn
// and forgets the subscriptions, enumerations and transaction state.
void EngineSession::close_engine_session() {
  if (!session_) return;
  // Aborts an open transaction, ends the subscriptions (waiting for events in flight) and takes
  // the session's dynamic filters away.
  host_.api.engine_close(*session_);
  host_.turn.release(turn_holder_);
  session_.reset();
  subscriptions_.clear();
  enums_.clear();
  txn_ = Txn::None;
}

// Waits up to turn_wait_, set from the client's Open, and passes client_fd_ so the client's
// hang-up ends the wait.
EngineSession::Turn EngineSession::take_turn() {
  switch (host_.turn.take(turn_holder_, peer_.uid, client_fd_, turn_wait_)) {
    case TransactionTurn::Waited::Taken: return Turn::Taken;
    case TransactionTurn::Waited::TimedOut: return Turn::TimedOut;
    case TransactionTurn::Waited::ClientGone: break;
  }
  say("gone while waiting",
      fmt::format("[engine] {}: went away while waiting for the transaction; session closed", who_));
  return Turn::Gone;
}

// The turn is kept across requests while a transaction is open.
void EngineSession::release_turn_unless_in_transaction() {
  if (txn_ != Txn::Open) host_.turn.release(turn_holder_);
}

// An aborted transaction's turn was already released in abort_transaction, so only an open one
// releases it here; the kept streamed failure is cleared too.
void EngineSession::end_transaction() {
  if (txn_ == Txn::Open) host_.turn.release(turn_holder_);
  txn_ = Txn::None;
  streamed_failure_.reset();
}

void EngineSession::say(std::string_view kind, std::string text) { host_.log.line(peer_.uid, kind, std::move(text)); }

// The connection's own filter limit is checked before the engine and refused with the engine's
// quota code. filters_ counts successful adds less deletions, and goes back to filters_at_begin_
// when a transaction fails.
std::uint32_t EngineSession::add_filter(const WfpFilter& filter, std::uint64_t& id) {
  if (filters_ >= bounds_.connection.filters) {
    say("session filters", fmt::format("[engine] {}: an add refused, the session holds its limit of {} filters", who_,
                                       bounds_.connection.filters));
    return wfp_code::not_enough_quota;
  }
  const std::uint32_t status = host_.api.filter_add(*session_, filter, id);
  if (status == wfp_code::ok) ++filters_;
  if (status == wfp_code::not_enough_quota) tell_refusal();
  return status;
}

// Logs which bound the engine's record says refused this session's last call, and whether it was
// the user's share or the service's whole limit; with no refusal recorded, it logs nothing.
void EngineSession::tell_refusal() {
  const auto refusal = host_.record.last_refusal(*session_);
  if (!refusal) return;
  using Bound = WfpEngineSim::Bound;
  const std::string_view whose = refusal->share ? "the user holds its share" : "the service holds its limit";
  switch (refusal->bound) {
    case Bound::Filters:
      return say(refusal->share ? "user filters" : "service filters",
                 fmt::format("[engine] {}: an add refused, {} of {} filters", who_, whose, refusal->limit));
    case Bound::FilterBytes:
      return say(refusal->share ? "user filter bytes" : "service filter bytes",
                 fmt::format("[engine] {}: an add refused, {} of {} bytes of filter names and conditions", who_, whose,
                             refusal->limit));
    case Bound::Enumerated:
      return say(refusal->share ? "user enumerated" : "service enumerated",
                 fmt::format("[engine] {}: an enumeration refused, {} of {} filters shown by open enumerations", who_,
                             whose, refusal->limit));
    case Bound::StateFile:
      return say("record size", fmt::format("[engine] {}: a commit refused, the filter record would pass its limit of "
                                            "{} bytes",
                                            who_, refusal->limit));
  }
}

void EngineSession::reply(const ep::ServiceMessage& message) {
  std::string frame;
  ep::encode(message, frame);
  reply_frame(std::move(frame));
}

// Waits for room no longer than the open transaction has left (at least 1 ms), then aborts the
// transaction when due. After that, transaction_left has no value, so each further wait is one
// full transaction bound. With 300 ms left and a full queue, the first push fails after 300 ms,
// the transaction aborts, and the loop waits on.
void EngineSession::reply_frame(std::string frame) {
  // A client that reads none of its replies waits here, alone; its transaction still ends on time.
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = transaction_left(now).value_or(bounds_.connection.transaction);
    if (outbox_.push_reply(frame, std::max(left, std::chrono::milliseconds(1))) != EngineOutbox::Pushed::NoRoom) return;
    check_transaction(std::chrono::steady_clock::now());
  }
}

// Leaves the state Aborted rather than None, so changes answer txn_aborted until the client
// commits or aborts. It also puts the filter count back to its value at begin.
void EngineSession::abort_transaction(std::string_view why) {
  if (txn_ != Txn::Open || !session_) return;
  host_.api.transaction_abort(*session_);
  host_.turn.release(turn_holder_);
  txn_ = Txn::Aborted;
  filters_ = filters_at_begin_;
  say("transaction aborted", fmt::format("[engine] {}: transaction aborted, {}", who_, why));
}

// No value outside an open transaction, 0 once the deadline has passed, and a partial millisecond
// rounds up.
std::optional<std::chrono::milliseconds> EngineSession::transaction_left(std::chrono::steady_clock::time_point now) const {
  if (txn_ != Txn::Open) return std::nullopt;
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(txn_deadline_ - now));
}

void EngineSession::check_transaction(std::chrono::steady_clock::time_point now) {
  if (txn_ == Txn::Open && now >= txn_deadline_)
    abort_transaction(fmt::format("open for its limit of {} ms", bounds_.connection.transaction.count()));
}

// The engine's callback: the context is the Subscription given at subscribe, whose outbox takes
// the event.
void EngineSession::forward_event(void* context, const WfpNetEvent* event) {
  if (!context || !event) return;
  auto* subscription = static_cast<Subscription*>(context);
  subscription->outbox->push_event(subscription->id, *event);
}

// A streamed add has no reply. A failed add, or an id other than the one the client expected, is
// kept in streamed_failure_ and becomes the commit's status.
void EngineSession::streamed_add(std::uint64_t expected_id) {
  std::uint64_t id = 0;
  const std::uint32_t status = add_filter(*last_filter_, id);
  if (status != wfp_code::ok) {
    streamed_failure_ = status;
  } else if (id != expected_id) {
    // The client told its caller another id: the commit must not make that true.
    streamed_failure_ = wfp_code::txn_aborted;
    say("streamed id", fmt::format("[engine] {}: a streamed filter got id {}, not {}", who_, id, expected_id));
  }
}

// Runs only inside a transaction and sends no reply; an error here is a protocol error that ends
// the connection.
std::expected<void, std::string> EngineSession::run_streamed(const ep::Request& request) {
  if (txn_ == Txn::None) return std::unexpected("a streamed request outside a transaction");
  // After an abort or a first failure, later streamed requests are still checked but not applied,
  // so the first failure is the one kept.
  const bool skip = txn_ == Txn::Aborted || streamed_failure_.has_value();
  if (auto* add = std::get_if<ep::request::FilterAddStreamed>(&request)) {
    // Kept even when skipped, so ranges that follow still have their template.
    last_filter_ = add->filter;
    if (!skip) streamed_add(add->expected_id);
  } else if (auto* adds = std::get_if<ep::request::FilterAddStreamedRanges>(&request)) {
    // The ranges replace one condition of the last filter, found by range_slot_of, and must be of
    // that condition's kind. Each is written into last_filter_ in place and added with consecutive
    // ids: first_id 100 and three ranges expect ids 100, 101 and 102.
    const int slot = last_filter_ ? range_slot_of(*last_filter_) : -1;
    if (slot < 0 || last_filter_->conditions[static_cast<std::size_t>(slot)].index() != adds->ranges.front().index())
      return std::unexpected("streamed ranges without a filter of their family before them");
    // Refuses ids that wrap: first_id at the largest value with 2 ranges sums to 1, below
    // first_id.
    if (adds->first_id + adds->ranges.size() < adds->first_id) return std::unexpected("ids past the last id");
    WfpCondition& range = last_filter_->conditions[static_cast<std::size_t>(slot)];
    for (std::size_t i = 0; i < adds->ranges.size(); ++i) {
      range = adds->ranges[i];
      if (!skip && !streamed_failure_) streamed_add(adds->first_id + i);
    }
  } else {
    const auto& run = std::get<ep::request::FilterDeleteStreamed>(request);
    // The same wrap check for a run of deletions.
    if (run.first_id + run.count < run.first_id) return std::unexpected("a run of deletions past the last id");
    for (std::uint32_t i = 0; i < run.count && !skip && !streamed_failure_; ++i) {
      // Any nonzero status ends the run and is kept. The count never goes below zero, since a
      // deletion may take a filter this count never included.
      if (std::uint32_t status = host_.api.filter_delete_by_id(*session_, run.first_id + i)) streamed_failure_ = status;
      else if (filters_ > 0) --filters_;
    }
  }
  return {};
}

void EngineSession::read_entries(const ep::request::FilterEnumRead& read) {
  // A handle this session did not make leaves nothing behind: the engine answers for it.
  if (!enums_.contains(read.handle)) return reply(ep::reply::FilterEntries{wfp_code::invalid_enumerator, {}});
  std::string frame;
  ep::FilterEntriesWriter writer(frame);
  // From the engine's snapshot straight into the reply: nothing is read ahead or kept between
  // reads. One that does not fit this reply goes with the next.
  const std::uint32_t status = host_.record.filter_enum_each(
      *session_, WfpEnumHandle{read.handle}, read.max_entries, [&](const WfpFilterEntry& entry, WfpFilterOwner owner) {
        // Returning false stops the walk, once the reply reaches ENTRIES_REPLY_BUDGET (1 MiB) or
        // the writer refuses an entry.
        return writer.bytes() < ENTRIES_REPLY_BUDGET && writer.add(entry.id, owner_of(owner), entry.filter);
      });
  // On an error, the partly written frame is dropped and only the status goes back.
  if (status != wfp_code::ok) return reply(ep::reply::FilterEntries{status, {}});
  writer.finish();
  reply_frame(std::move(frame));
}

// closer owns fd and closes it on every return, including after app_id_of_file has used it.
std::expected<EngineSession::Next, std::string> EngineSession::handle(ep::Request&& request, int fd) {
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  const ep::RequestType type = ep::type_of(request);
  // The first request must be Hello with the right magic, or the connection ends. A wrong version,
  // or a peer that may not filter, gets its status reply and End, so that reply is sent before the
  // close.
  if (!greeted_) {
    auto* hello = std::get_if<ep::request::Hello>(&request);
    if (!hello || hello->magic != ep::MAGIC) return std::unexpected("no greeting");
    greeted_ = true;
    if (hello->version != ep::VERSION) {
      reply(ep::status_reply(type, wfp_code::rpc_protocol_error));
      return Next::End;
    }
    if (!peer_.may_filter) {
      reply(ep::status_reply(type, wfp_code::access_denied));
      return Next::End;
    }
    reply(ep::status_reply(type, wfp_code::ok));
    return Next::Go;
  }
  // After the greeting, a descriptor may come only with AppIdOfFile.
  if (fd >= 0 && type != ep::RequestType::AppIdOfFile) return std::unexpected("a descriptor with no use");

  switch (type) {
    case ep::RequestType::Hello: return std::unexpected("a second greeting");
    case ep::RequestType::AppIdOfFile: {
      if (fd < 0) return std::unexpected("an app id asked for without its file");
      const auto& ask = std::get<ep::request::AppIdOfFile>(request);
      ep::reply::AppId answer;
      answer.status = host_.app_id_of_file(fd, ask.path, peer_.pid, peer_.uid, answer.app_id);
      // On failure the reply carries an empty app id.
      if (answer.status != wfp_code::ok) answer.app_id.clear();
      reply(answer);
      return Next::Go;
    }
    case ep::RequestType::Open: {
      // One engine session per connection: closed_ keeps a Close from being followed by a new
      // Open.
      if (session_ || closed_) return std::unexpected("a second session on one connection");
      const auto& open = std::get<ep::request::Open>(request);
      WfpSessionHandle handle;
      // Sessions of one client process share its scope: its own removals may take its own
      // worker's dynamic filters, as they may in one process; nobody else's.
      const std::uint32_t status =
          host_.record.engine_open_in_scope(peer_.scope, peer_.uid, open.authn_service, open.session, handle);
      if (status == wfp_code::ok) {
        session_ = handle;
        // The client's own transaction wait timeout bounds take_turn.
        turn_wait_ = std::chrono::milliseconds(open.session.txn_wait_timeout_ms);
        if (host_.session_user) host_.session_user(handle, peer_.uid);
      }
      reply(ep::status_reply(type, status));
      return Next::Go;
    }
    default: break;
  }
  // Every other request needs the open session.
  if (!session_) return std::unexpected("a request before the session is open");
  if (ep::is_streamed(type)) {
    if (auto ran = run_streamed(request); !ran) return std::unexpected(ran.error());
    return Next::Go;
  }
  // While the service has aborted the transaction, nothing changes until the client ends it.
  const bool changes = type == ep::RequestType::FilterAdd || type == ep::RequestType::FilterDelete ||
                       type == ep::RequestType::ProviderAdd || type == ep::RequestType::ProviderDelete ||
                       type == ep::RequestType::SublayerAdd || type == ep::RequestType::SublayerDelete;
  if (txn_ == Txn::Aborted && changes) {
    reply(ep::status_reply(type, wfp_code::txn_aborted));
    return Next::Go;
  }
  // Calls the engine would make wait for another session's transaction wait here instead, where
  // the client's going away ends the wait.
  const bool waits = changes || type == ep::RequestType::TransactionBegin || type == ep::RequestType::FilterEnumCreate;
  if (waits) {
    if (const Turn turn = take_turn(); turn == Turn::Gone) {
      return Next::Gone;
    } else if (turn == Turn::TimedOut) {
      reply(ep::status_reply(type, wfp_code::timeout));
      return Next::Go;
    }
  }
  // Releases a turn taken for this request once the request is done, unless it left a transaction
  // open; a successful TransactionBegin keeps it until commit or abort.
  struct TurnRelease {
    EngineSession& session;
    bool taken;
    ~TurnRelease() {
      if (taken) session.release_turn_unless_in_transaction();
    }
  } release{*this, waits};
  WfpEngineApi& api = host_.api;
  const WfpSessionHandle session = *session_;
  return std::visit(
      [&](auto& r) -> std::expected<Next, std::string> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ep::request::Close>) {
          // After this, a later Open ends the connection through closed_, and requests needing a
          // session end it for want of one.
          close_engine_session();
          closed_ = true;
          reply(ep::status_reply(type, wfp_code::ok));
        } else if constexpr (std::is_same_v<T, ep::request::EngineState>) {
          reply(ep::reply::EngineState{api.not_filtering(session)});
        } else if constexpr (std::is_same_v<T, ep::request::SetCollectNetEvents>) {
          reply(ep::status_reply(type, api.set_collect_net_events(session, r.value)));
        } else if constexpr (std::is_same_v<T, ep::request::ProviderAdd>) {
          reply(ep::status_reply(type, api.provider_add(session, r.provider)));
        } else if constexpr (std::is_same_v<T, ep::request::ProviderDelete>) {
          reply(ep::status_reply(type, api.provider_delete_by_key(session, r.key)));
        } else if constexpr (std::is_same_v<T, ep::request::SublayerAdd>) {
          reply(ep::status_reply(type, api.sublayer_add(session, r.sublayer)));
        } else if constexpr (std::is_same_v<T, ep::request::SublayerDelete>) {
          reply(ep::status_reply(type, api.sublayer_delete_by_key(session, r.key)));
        } else if constexpr (std::is_same_v<T, ep::request::TransactionBegin>) {
          // On success this starts the deadline and notes the filter count. The facts carry the
          // provider and sublayer lists only when each holds at most MAX_FACT_OBJECTS; otherwise
          // complete is false and the lists stay empty.
          ep::reply::TransactionBegun begun;
          begun.status = api.transaction_begin(session);
          if (begun.status == wfp_code::ok) {
            txn_ = Txn::Open;
            txn_deadline_ = std::chrono::steady_clock::now() + bounds_.connection.transaction;
            filters_at_begin_ = filters_;
            streamed_failure_.reset();
            if (auto facts = host_.record.transaction_facts(session)) {
              begun.facts.next_filter_id = facts->next_filter_id;
              begun.facts.generation = facts->generation;
              begun.facts.complete = facts->providers.size() <= ep::MAX_FACT_OBJECTS &&
                                     facts->sublayers.size() <= ep::MAX_FACT_OBJECTS;
              if (begun.facts.complete) {
                begun.facts.providers = std::move(facts->providers);
                begun.facts.sublayers = std::move(facts->sublayers);
              }
            } else {
              begun.facts.complete = false;
            }
          }
          reply(begun);
        } else if constexpr (std::is_same_v<T, ep::request::TransactionCommit>) {
          // An aborted transaction commits nothing. A kept streamed failure aborts the engine's
          // transaction and is returned in place of a commit.
          std::uint32_t status;
          if (txn_ == Txn::Aborted) {
            status = wfp_code::txn_aborted;
          } else if (streamed_failure_) {
            api.transaction_abort(session);
            status = *streamed_failure_;
          } else {
            status = api.transaction_commit(session);
            if (status == wfp_code::not_enough_quota) tell_refusal();
          }
          // Any failure puts the filter count back to its value at begin.
          if (status != wfp_code::ok) filters_ = filters_at_begin_;
          end_transaction();
          ep::reply::Committed committed{status, 0};
          if (status == wfp_code::ok) {
            // Generation 0 when the record gives none.
            committed.generation = host_.record.committed_generation(session).value_or(0);
            committed.unlisted_removed = api.unlisted_filters_removed(session);
          }
          reply(committed);
        } else if constexpr (std::is_same_v<T, ep::request::TransactionAbort>) {
          // After the service's own abort the engine has nothing left to abort, so ok is returned
          // without a call.
          const std::uint32_t status = txn_ == Txn::Aborted ? wfp_code::ok : api.transaction_abort(session);
          if (txn_ == Txn::Open) filters_ = filters_at_begin_;
          end_transaction();
          reply(ep::status_reply(type, status));
        } else if constexpr (std::is_same_v<T, ep::request::FilterAdd>) {
          // Kept as the template for streamed ranges, whether or not the add succeeds.
          last_filter_ = r.filter;
          ep::reply::FilterAdded added;
          added.status = add_filter(r.filter, added.id);
          if (added.status != wfp_code::ok) added.id = 0;
          reply(added);
        } else if constexpr (std::is_same_v<T, ep::request::FilterDelete>) {
          const std::uint32_t status = api.filter_delete_by_id(session, r.id);
          if (status == wfp_code::ok && filters_ > 0) --filters_;
          reply(ep::status_reply(type, status));
        } else if constexpr (std::is_same_v<T, ep::request::FilterEnumCreate>) {
          // Going past the limit ends the connection rather than returning a status.
          if (enums_.size() >= bounds_.connection.enumerations) return std::unexpected("too many enumerations open");
          WfpEnumHandle handle;
          const std::uint32_t status = api.filter_create_enum_handle(session, r.tmpl, handle);
          // Only handles recorded here are read or destroyed through the engine.
          if (status == wfp_code::ok) enums_.insert(handle.value);
          if (status == wfp_code::not_enough_quota) tell_refusal();
          reply(ep::reply::Handle{type, status, status == wfp_code::ok ? handle.value : 0});
        } else if constexpr (std::is_same_v<T, ep::request::FilterEnumRead>) {
          read_entries(r);
        } else if constexpr (std::is_same_v<T, ep::request::FilterEnumDestroy>) {
          // Only handles this session made reach the engine; the state of any goes.
          const std::uint32_t status = enums_.erase(r.handle) != 0
                                           ? api.filter_destroy_enum_handle(session, WfpEnumHandle{r.handle})
                                           : wfp_code::invalid_enumerator;
          reply(ep::status_reply(type, status));
        } else if constexpr (std::is_same_v<T, ep::request::Subscribe>) {
          // Like the enumeration limit, passing the subscription limit ends the connection.
          if (subscriptions_.size() >= bounds_.connection.subscriptions) return std::unexpected("too many subscriptions");
          // Allocated on the heap so the address given to the engine as context does not move;
          // kept only when subscribe succeeds, otherwise freed when this branch ends.
          auto subscription = std::make_unique<Subscription>();
          subscription->outbox = &outbox_;
          subscription->id = next_subscription_++;
          const std::uint32_t status =
              api.net_event_subscribe(session, forward_event, subscription.get(), subscription->engine);
          const std::uint64_t id = subscription->id;
          if (status == wfp_code::ok) subscriptions_.emplace(id, std::move(subscription));
          reply(ep::reply::Handle{type, status, status == wfp_code::ok ? id : 0});
        } else if constexpr (std::is_same_v<T, ep::request::Unsubscribe>) {
          auto it = subscriptions_.find(r.handle);
          if (it == subscriptions_.end()) {
            reply(ep::status_reply(type, wfp_code::invalid_handle));
          } else {
            // Returns once no event is in flight for it: then its context may go.
            const std::uint32_t status = api.net_event_unsubscribe(session, it->second->engine);
            // Erased only after the engine has unsubscribed it.
            if (status == wfp_code::ok) subscriptions_.erase(it);
            reply(ep::status_reply(type, status));
          }
        }
        return Next::Go;
      },
      request);
}

}  // namespace hm
