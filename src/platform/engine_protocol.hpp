#pragma once
// What the engine service and its clients say to each other over the service's Unix socket: one
// frame per message, a 32-bit little-endian length and then the message, every number
// little-endian. Each connection begins with `Hello` (the protocol's magic and version); a
// connection holds at most one engine session, opened by `Open`.
//
// Every request is answered with one reply, in order, except the streamed ones: inside a
// transaction a client sends its filter additions and deletions without waiting, having told
// the result itself (the status and the id the engine gives, which it can tell since nothing
// else changes the engine while the transaction is open). The service checks each against the
// engine's own answer; the first that differs makes the commit fail with that status. A begin
// tells the generation of the filters in force and a commit the one it left, so a client knows
// when the filters are still those it saw. Drop events come unasked, between the replies, for
// the subscriptions of the connection.
//
// The decoder checks everything it reads: a frame of more than MAX_FRAME_BYTES, a count or a
// text past its limit, an unknown message or condition kind, a flag other than 0 or 1, bytes
// left over, or a path that is not absolute makes the message malformed. Encoding a decoded
// message gives its bytes back.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/wfp_engine.hpp"
#include "platform/wfp_filter_store.hpp"

namespace hm::engine_protocol {

// Bytes read from the socket: grown by a whole read's room before each read and cut back to what
// came, so its new bytes are left as they are rather than zeroed first.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using ReadBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// Where the service listens unless told otherwise.
inline constexpr std::string_view DEFAULT_SOCKET = "/run/harrowmark/engine.sock";

inline constexpr std::uint32_t MAGIC = 0x53454D48;  // "HMES"
inline constexpr std::uint16_t VERSION = 2;

// What a connection may make the service hold for one frame. The largest requests the client
// sends are a run of MAX_STREAMED_RANGES ranges (about 140 KiB) and a filter with its texts and
// app ids; larger sets travel as many frames. Every limit below keeps a message within a frame.
inline constexpr std::size_t MAX_FRAME_BYTES = std::size_t{1} << 20;
// A service message may hold a whole filter that came in a request of MAX_FRAME_BYTES.
inline constexpr std::size_t MAX_SERVICE_FRAME_BYTES = MAX_FRAME_BYTES + 256;
inline constexpr std::size_t MAX_TEXT_BYTES = std::size_t{16} << 10;   // names and descriptions
// An app id holds a path of MAX_PATH_BYTES in UTF-16 and the file's key.
inline constexpr std::size_t MAX_APP_ID_BYTES = std::size_t{16} << 10;
inline constexpr std::size_t MAX_PATH_BYTES = 4096;                   // with the kernel's PATH_MAX
inline constexpr std::size_t MAX_CONDITIONS = 32;
inline constexpr std::uint32_t MAX_ENUM_READ = 1 << 16;     // filters asked for at once
inline constexpr std::uint32_t MAX_STREAMED_RANGES = 4096;  // filters added by one message
inline constexpr std::size_t MAX_FACT_OBJECTS = 1 << 14;    // providers or sublayers told at a begin

enum class RequestType : std::uint8_t {
  Hello = 1,
  Open,
  Close,
  SetCollectNetEvents,
  ProviderAdd,
  ProviderDelete,
  SublayerAdd,
  SublayerDelete,
  TransactionBegin,
  TransactionCommit,
  TransactionAbort,
  AppIdOfFile,
  FilterAdd,
  FilterDelete,
  FilterEnumCreate,
  FilterEnumRead,
  FilterEnumDestroy,
  Subscribe,
  Unsubscribe,
  // Streamed: inside a transaction only, never answered.
  FilterAddStreamed,
  FilterAddStreamedRanges,
  FilterDeleteStreamed,
  // Answered: what the engine enforces now.
  EngineState,
};

namespace request {
struct Hello {
  std::uint32_t magic = MAGIC;
  std::uint16_t version = VERSION;
};
struct Open {
  std::uint32_t authn_service = WFP_AUTHN_WINNT;
  WfpSession session;
};
struct Close {};
struct SetCollectNetEvents {
  std::uint32_t value = 0;
};
struct ProviderAdd {
  WfpProvider provider;
};
struct ProviderDelete {
  Guid key;
};
struct SublayerAdd {
  WfpSublayer sublayer;
};
struct SublayerDelete {
  Guid key;
};
struct TransactionBegin {};
struct TransactionCommit {};
struct TransactionAbort {};
// The file itself comes beside the message as a descriptor (SCM_RIGHTS), opened by the client:
// the service learns nothing of a file the client could not open itself.
struct AppIdOfFile {
  std::string path;  // absolute and lexically normal; what the app id names
};
struct FilterAdd {
  WfpFilter filter;
};
struct FilterDelete {
  std::uint64_t id = 0;
};
struct FilterEnumCreate {
  WfpFilterEnumTemplate tmpl;
};
struct FilterEnumRead {
  std::uint64_t handle = 0;
  std::uint32_t max_entries = 0;
};
struct FilterEnumDestroy {
  std::uint64_t handle = 0;
};
struct Subscribe {};
struct Unsubscribe {
  std::uint64_t handle = 0;
};
// An add whose outcome the client told already: success with `expected_id`.
struct FilterAddStreamed {
  std::uint64_t expected_id = 0;
  WfpFilter filter;
};
// The last filter this connection sent, once for each of `ranges` (of its own family) in place
// of its first address range, told the ids from `first_id` on: how the filters of one rule,
// which differ only there, travel.
struct FilterAddStreamedRanges {
  std::uint64_t first_id = 0;
  std::vector<WfpCondition> ranges;
};
// Deletions of `count` filters with consecutive ids from `first_id`, each told a success.
struct FilterDeleteStreamed {
  std::uint64_t first_id = 0;
  std::uint32_t count = 0;
};
struct EngineState {};
}  // namespace request

using Request = std::variant<request::Hello, request::Open, request::Close, request::SetCollectNetEvents,
                             request::ProviderAdd, request::ProviderDelete, request::SublayerAdd,
                             request::SublayerDelete, request::TransactionBegin, request::TransactionCommit,
                             request::TransactionAbort, request::AppIdOfFile, request::FilterAdd,
                             request::FilterDelete, request::FilterEnumCreate, request::FilterEnumRead,
                             request::FilterEnumDestroy, request::Subscribe, request::Unsubscribe,
                             request::FilterAddStreamed, request::FilterAddStreamedRanges,
                             request::FilterDeleteStreamed, request::EngineState>;

RequestType type_of(const Request& request);
// Whether the request is answered.
bool is_streamed(RequestType type);

// What a transaction starts from (see WfpEngineSim::TransactionFacts); `complete` is false when
// the engine holds more providers or sublayers than a reply tells.
struct TransactionFacts {
  std::uint64_t next_filter_id = 0;
  std::vector<std::pair<Guid, bool>> providers;  // key, persistent
  std::vector<std::pair<Guid, bool>> sublayers;
  bool complete = true;
  std::uint64_t generation = 0;  // of the filters in force
};

// Whose a filter is, as the reading session sees it (WfpFilterOwner).
enum class Owner : std::uint8_t { None, ThisSession, OtherSession };

// Filters of an enumeration as a reply holds them: each its id, its owner and its shape, the
// filters of one rule being one shape whose first address range differs.
struct EnumEntries {
  struct Entry {
    std::uint64_t id = 0;
    Owner owner = Owner::None;
    std::uint32_t shape = 0;  // in `shapes`
    WfpCondition range;       // its first address range, where its shape has one
  };
  std::vector<WfpFilter> shapes;  // each as the first filter of its run came
  std::vector<Entry> entries;

  // The whole filter of entry `i` into `out`, whose storage is used again.
  void filter_into(std::size_t i, WfpFilter& out) const;
  std::size_t size() const { return entries.size(); }
};

// A reply of filters built filter by filter into a frame, for a service that watches its size.
class FilterEntriesWriter {
 public:
  explicit FilterEntriesWriter(std::string& out);  // a successful reply, its frame begun
  // Adds the filter unless that would make the frame longer than MAX_SERVICE_FRAME_BYTES or
  // the reply hold more than MAX_ENUM_READ filters.
  bool add(std::uint64_t id, Owner owner, const WfpFilter& filter);
  std::size_t bytes() const { return out_.size() - start_; }
  std::uint32_t count() const { return count_; }
  void finish();  // fills in the count and the frame's length

 private:
  std::string& out_;
  std::size_t start_;
  std::uint32_t count_ = 0;
  WfpFilter previous_;
  int previous_slot_ = -1;
  bool have_previous_ = false;
};

namespace reply {
// Every request answered with its status alone.
struct Status {
  RequestType to = RequestType::Hello;
  std::uint32_t status = 0;
};
struct TransactionBegun {
  std::uint32_t status = 0;
  TransactionFacts facts;  // on success only
};
// The status of a commit and, after a success, the generation of the filters then in force and
// the filters it took out of the kernel that no enumeration listed.
struct Committed {
  std::uint32_t status = 0;
  std::uint64_t generation = 0;
  std::uint64_t unlisted_removed = 0;
};
// Why the engine blocks nothing now; empty while it filters.
struct EngineState {
  std::string not_filtering;
};
struct AppId {
  std::uint32_t status = 0;
  std::vector<std::uint8_t> app_id;  // on success only
};
struct FilterAdded {
  std::uint32_t status = 0;
  std::uint64_t id = 0;
};
// FilterEnumCreate and Subscribe.
struct Handle {
  RequestType to = RequestType::FilterEnumCreate;
  std::uint32_t status = 0;
  std::uint64_t handle = 0;
};
// Up to the number asked for, fewer when they would not fit a frame; none at the snapshot's end.
struct FilterEntries {
  std::uint32_t status = 0;
  EnumEntries entries;
};
}  // namespace reply

// A net event for one subscription of the connection.
struct NetEvent {
  std::uint64_t subscription = 0;
  WfpNetEvent event;
};

using ServiceMessage = std::variant<reply::Status, reply::TransactionBegun, reply::Committed, reply::AppId,
                                    reply::FilterAdded, reply::Handle, reply::FilterEntries, NetEvent,
                                    reply::EngineState>;

// ---- Frames ----

// The size of the frame at the start of `bytes`, length field included, once all of it is
// there; nothing while it is incomplete; an error when it is empty or longer than `limit`.
std::expected<std::optional<std::size_t>, std::string> complete_frame(std::span<const std::uint8_t> bytes,
                                                                      std::size_t limit = MAX_FRAME_BYTES);

// Each appends one whole frame to `out`.
void encode(const Request& request, std::string& out);
void encode(const ServiceMessage& message, std::string& out);

// The message of one frame's payload (the bytes after the length), or why it is malformed.
std::expected<Request, std::string> decode_request(std::span<const std::uint8_t> payload);
std::expected<ServiceMessage, std::string> decode_service_message(std::span<const std::uint8_t> payload);

// The reply to `to` for a status alone: what the service sends when it could not run a request.
ServiceMessage status_reply(RequestType to, std::uint32_t status);

// Whether `b` is `a` but for the data of its first address range (both must have one).
bool same_shape(const WfpFilter& a, const WfpFilter& b);
// Whether a request carrying `filter` keeps within the limits above.
bool fits_limits(const WfpFilter& filter);

}  // namespace hm::engine_protocol
