#pragma once
// One client of the engine service: what its connection asks of the engine, in order, and what
// goes back. A connection holds at most one engine session, in the scope of the client's
// process, so the client sees and removes only its own dynamic filters; the session closes
// with the connection, and its dynamic filters go with it.
//
// Everything here runs on the connection's reader thread, except the drop events, which the
// engine hands over on threads of its own: they go into the outbox, which never makes the
// engine wait. A client that reads too slowly loses drop events (counted, logged, and told to
// it as one WFP_NET_EVENT_TYPE_DROPS_LOST event once there is room again), never replies.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wfp_engine.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "platform/engine_protocol.hpp"
#include "service/service_bounds.hpp"
#include "service/service_log.hpp"
#include "service/transaction_turn.hpp"

namespace hm {

// What every session of the service shares.
struct EngineHost {
  WfpEngineApi& api;     // the engine calls
  WfpEngineSim& record;  // the record behind them: scopes, transaction facts, owners
  // The app id of a file the client's process `owner` of the user `user` opened, with the path
  // the client gave (status as app_id_from_file_name).
  std::function<std::uint32_t(int fd, std::string_view path, pid_t owner, uid_t user, std::vector<std::uint8_t>& app_id)>
      app_id_of_file;
  ServiceLog& log;         // lines for the journal
  TransactionTurn turn{};  // the sessions' queue for the transaction lock
  // Tells the engine whose session it opened (none: the engine does not ask).
  std::function<void(WfpSessionHandle, uid_t)> session_user{};
};

// Who is on the other end, from the socket's peer credentials.
struct EnginePeer {
  pid_t pid = 0;  // 0 when the peer's process is not seen from here (another pid namespace)
  uid_t uid = 0;
  bool may_filter = false;  // root or a member of the service's group
  // Whose dynamic filters the peer's sessions see: its process's (none: a scope of its own).
  std::uint64_t scope = 0;
};

// The frames waiting for the connection's writer: replies, which the reader waits to put in
// while too many bytes of them wait, and drop events, which are counted and dropped instead.
class EngineOutbox {
 public:
  EngineOutbox(const ServiceBounds::Connection& bounds, ServiceLog& log, uid_t uid, std::string who);

  enum class Pushed { Queued, NoRoom, Closed };
  // Queues the encoded reply once there is room, waiting up to `limit` for it; `frame` is
  // moved from only when queued.
  Pushed push_reply(std::string& frame, std::chrono::milliseconds limit);
  // Never waits.
  void push_event(std::uint64_t subscription, const WfpNetEvent& event);
  // The next frame for the writer, waiting for one; nothing once closed, or finished and empty.
  std::optional<std::string> next_frame();
  // Lets the writer send what is queued and end.
  void finish();
  // The writer tells it has ended; the connection waits for that up to `limit`.
  void writer_ended();
  bool wait_writer_ended(std::chrono::milliseconds limit);
  // Drops what is queued; the writer ends, a reply waiting for room returns.
  void close();

 private:
  struct Item {
    std::string frame;
    bool event = false;
  };
  void report_losses_locked();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Item> items_;
  std::size_t events_ = 0;
  std::size_t event_bytes_ = 0;
  std::size_t reply_bytes_ = 0;
  std::map<std::uint64_t, std::uint64_t> lost_;  // per subscription, not yet told
  bool closed_ = false;
  bool finishing_ = false;
  bool writer_ended_ = false;
  const std::size_t max_events_;
  const std::size_t max_event_bytes_;
  const std::size_t max_reply_bytes_;
  ServiceLog& log_;
  const uid_t uid_;
  const std::string who_;
};

class EngineSession {
 public:
  // `client_fd` is the connection, watched while the session waits for its turn (-1: none).
  EngineSession(EngineHost& host, EnginePeer peer, std::string who, const ServiceBounds& bounds = {},
                int client_fd = -1);
  ~EngineSession();  // closes the engine session
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Go on; End after the reply (a refused greeting); Gone: the client went away while the
  // session waited for its turn, and nothing is owed to it.
  enum class Next { Go, End, Gone };
  // Runs one request; `fd` is the descriptor that came with it (-1: none), closed here. An
  // error is a malformed request, and the connection ends.
  std::expected<Next, std::string> handle(engine_protocol::Request&& request, int fd);
  // Aborts the open transaction once its time is up.
  void check_transaction(std::chrono::steady_clock::time_point now);
  // How long the connection may wait for its client before `check_transaction` is due; nothing
  // while no transaction is open.
  std::optional<std::chrono::milliseconds> transaction_left(std::chrono::steady_clock::time_point now) const;
  bool greeted() const { return greeted_; }
  std::size_t open_enumerations() const { return enums_.size(); }

  EngineOutbox& outbox() { return outbox_; }
  const std::string& who() const { return who_; }

 private:
  enum class Txn { None, Open, Aborted };
  struct Subscription {
    EngineOutbox* outbox = nullptr;
    std::uint64_t id = 0;  // the client's handle
    WfpSubscriptionHandle engine;
  };
  static void forward_event(void* context, const WfpNetEvent* event);

  enum class Turn { Taken, TimedOut, Gone };
  // The turn for one engine call outside a transaction of this session's own.
  Turn take_turn();
  void release_turn_unless_in_transaction();
  void end_transaction();
  void reply(const engine_protocol::ServiceMessage& message);
  void reply_frame(std::string frame);
  void say(std::string_view kind, std::string text);
  // `filter_add` within the session's limit of filters, which it counts.
  std::uint32_t add_filter(const WfpFilter& filter, std::uint64_t& id);
  // The line of what the engine's bounds refused last (not enough quota).
  void tell_refusal();
  void abort_transaction(std::string_view why);
  std::expected<void, std::string> run_streamed(const engine_protocol::Request& request);
  void streamed_add(std::uint64_t expected_id);
  void read_entries(const engine_protocol::request::FilterEnumRead& read);
  void close_engine_session();

  EngineHost& host_;
  const EnginePeer peer_;
  const std::string who_;
  const ServiceBounds bounds_;
  const int client_fd_;
  const std::uint64_t turn_holder_;
  EngineOutbox outbox_;

  bool greeted_ = false;
  std::optional<WfpSessionHandle> session_;
  std::chrono::milliseconds turn_wait_{0};  // the session's own limit on waiting for a transaction
  bool closed_ = false;  // Close was asked for: no session again on this connection
  Txn txn_ = Txn::None;
  std::optional<std::uint32_t> streamed_failure_;  // the first streamed request the engine refused
  std::optional<WfpFilter> last_filter_;           // what a streamed range refers to
  std::chrono::steady_clock::time_point txn_deadline_;
  std::size_t filters_ = 0;              // added by this session and not deleted by it
  std::size_t filters_at_begin_ = 0;     // as the open transaction found them
  std::set<std::uint64_t> enums_;  // the open enumerations' handles
  std::map<std::uint64_t, std::unique_ptr<Subscription>> subscriptions_;
  std::uint64_t next_subscription_ = 1;
};

}  // namespace hm
