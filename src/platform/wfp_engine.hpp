#pragma once
// The subset of the Windows Filtering Platform's user-mode engine calls that the program makes,
// one operation per call. Every operation returns the engine's raw 32-bit status (0 is success);
// the portable code in wfp/ turns statuses into its own errors and texts. Nothing here is a
// Windows type: keys are 16-byte GUIDs, texts are UTF-8, conditions are plain structs.
#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hm {

// A GUID as its 16 bytes in the order of its text form ("c38d57d1-05a7-..." gives 0xc3, 0x8d, ...).
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  // Compared as two big-endian eight-byte words, the bytes' own order: an engine compares keys
  // for every filter it is given, and a byte-wise compare is a library call each time.
  constexpr bool operator==(const Guid& other) const { return words() == other.words(); }
  constexpr std::strong_ordering operator<=>(const Guid& other) const { return words() <=> other.words(); }
  bool is_zero() const { return *this == Guid{}; }

 private:
  constexpr std::array<std::uint64_t, 2> words() const {
    auto words = std::bit_cast<std::array<std::uint64_t, 2>>(bytes);
    if constexpr (std::endian::native == std::endian::little)
      for (std::uint64_t& word : words) word = std::byteswap(word);
    return words;
  }
};

namespace detail {
consteval std::uint8_t hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  throw "not a hexadecimal digit";
}
}  // namespace detail

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" at compile time.
consteval Guid make_guid(std::string_view text) {
  if (text.size() != 36) throw "a GUID text has 36 characters";
  Guid g;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    g.bytes[n++] = static_cast<std::uint8_t>(detail::hex_digit(text[i]) << 4 | detail::hex_digit(text[i + 1]));
    i += 2;
  }
  if (n != 16) throw "a GUID has 16 bytes";
  return g;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case.
std::string to_string(const Guid& guid);
std::optional<Guid> parse_guid(std::string_view text);  // with or without braces

// The two outbound-connect layers the program filters on.
inline constexpr Guid LAYER_ALE_AUTH_CONNECT_V4 = make_guid("c38d57d1-05a7-4c33-904f-7fbceee60e82");
inline constexpr Guid LAYER_ALE_AUTH_CONNECT_V6 = make_guid("4a72393b-319f-44bc-84c3-ba54dcb3b6b4");

// Raw statuses the program and the stand-in engine use; the values are the engine's documented ones.
namespace wfp_code {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t file_not_found = 0x2;        // app id of a missing file
inline constexpr std::uint32_t path_not_found = 0x3;        // app id under a missing folder
inline constexpr std::uint32_t access_denied = 0x5;
inline constexpr std::uint32_t invalid_handle = 0x6;
inline constexpr std::uint32_t write_fault = 0x1D;          // the stand-in could not save its store
inline constexpr std::uint32_t invalid_parameter = 0x57;
inline constexpr std::uint32_t file_corrupt = 0x570;        // the stand-in's store file is damaged
inline constexpr std::uint32_t no_system_resources = 0x5AA;  // no application mark is free
inline constexpr std::uint32_t rpc_server_unavailable = 0x6BA;  // the engine went away under a session
inline constexpr std::uint32_t rpc_protocol_error = 0x6C0;
inline constexpr std::uint32_t ept_not_registered = 0x6D9;      // the engine is not running
inline constexpr std::uint32_t not_enough_quota = 0x718;        // a session's limit of filters is reached
inline constexpr std::uint32_t filter_not_found = 0x80320003;
inline constexpr std::uint32_t layer_not_found = 0x80320004;
inline constexpr std::uint32_t provider_not_found = 0x80320005;
inline constexpr std::uint32_t sublayer_not_found = 0x80320007;
inline constexpr std::uint32_t already_exists = 0x80320009;
inline constexpr std::uint32_t in_use = 0x8032000A;
inline constexpr std::uint32_t dynamic_session_in_progress = 0x8032000B;
inline constexpr std::uint32_t no_txn_in_progress = 0x8032000D;
inline constexpr std::uint32_t txn_in_progress = 0x8032000E;
inline constexpr std::uint32_t txn_aborted = 0x8032000F;
inline constexpr std::uint32_t timeout = 0x80320012;
inline constexpr std::uint32_t lifetime_mismatch = 0x80320016;
inline constexpr std::uint32_t invalid_enumerator = 0x8032001D;
inline constexpr std::uint32_t invalid_range = 0x80320020;
inline constexpr std::uint32_t zero_length_array = 0x80320022;
inline constexpr std::uint32_t null_display_name = 0x80320023;
inline constexpr std::uint32_t invalid_action_type = 0x80320024;
inline constexpr std::uint32_t type_mismatch = 0x80320027;
}  // namespace wfp_code

// Authentication service of a local session (the engine's RPC_C_AUTHN_WINNT).
inline constexpr std::uint32_t WFP_AUTHN_WINNT = 10;

struct WfpSessionHandle {
  std::uint64_t value = 0;
  auto operator<=>(const WfpSessionHandle&) const = default;
};
struct WfpEnumHandle {
  std::uint64_t value = 0;
  auto operator<=>(const WfpEnumHandle&) const = default;
};
struct WfpSubscriptionHandle {
  std::uint64_t value = 0;
  auto operator<=>(const WfpSubscriptionHandle&) const = default;
};

// A session: display name and description; a dynamic session's objects vanish when it closes.
// The session key is always left for the engine to assign.
struct WfpSession {
  std::string display_name;
  std::string description;
  bool dynamic = false;
  // How long a transaction begin waits for another session's transaction. 0 is the engine's own
  // default time-out, not "no limit" (that is INFINITE); the stand-in's default is to wait without
  // limit.
  std::uint32_t txn_wait_timeout_ms = 0;
};

struct WfpProvider {
  Guid key;
  std::string display_name;
  std::string description;
  bool persistent = false;
};

struct WfpSublayer {
  Guid key;
  std::string display_name;
  std::string description;
  bool persistent = false;
  std::optional<Guid> provider_key;
  std::uint16_t weight = 0;
};

// Action types.
inline constexpr std::uint32_t WFP_ACTION_BLOCK = 0x1001;
inline constexpr std::uint32_t WFP_ACTION_PERMIT = 0x1002;

// Conditions. Conditions on the same field are alternatives; conditions on different fields must
// all hold (the engine's rule).
// Remote address in an inclusive range; IPv4 bounds in host order (first octet most significant).
struct WfpRemoteRangeV4 {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  auto operator<=>(const WfpRemoteRangeV4&) const = default;
};
// Remote address in an inclusive range; IPv6 bounds as 16 bytes in network order.
struct WfpRemoteRangeV6 {
  std::array<std::uint8_t, 16> low{};
  std::array<std::uint8_t, 16> high{};
  auto operator<=>(const WfpRemoteRangeV6&) const = default;
};
// Application id equal to a blob from `app_id_from_file_name`.
struct WfpAppIdEquals {
  std::vector<std::uint8_t> app_id;
  auto operator<=>(const WfpAppIdEquals&) const = default;
};
using WfpCondition = std::variant<WfpRemoteRangeV4, WfpRemoteRangeV6, WfpAppIdEquals>;

// A filter to add. The filter key is left for the engine; `filter_add` returns the filter id.
struct WfpFilter {
  Guid layer;
  Guid sublayer;                     // zero: the engine's default sublayer
  std::optional<Guid> provider_key;
  std::string display_name;
  std::string description;
  std::uint64_t weight = 0;
  bool persistent = false;
  std::uint32_t action = WFP_ACTION_BLOCK;
  std::vector<WfpCondition> conditions;
  bool operator==(const WfpFilter&) const = default;
};

// One filter returned by the enumeration.
struct WfpFilterEntry {
  std::uint64_t id = 0;
  WfpFilter filter;
};

// Overlapping enumeration without conditions: every filter of the layer (and of the provider,
// when given) whose action type is in `action_mask`.
struct WfpFilterEnumTemplate {
  std::optional<Guid> provider_key;
  Guid layer;
  std::uint32_t action_mask = 0xFFFFFFFF;
};

// Net events.
inline constexpr std::uint32_t WFP_NET_EVENT_TYPE_CLASSIFY_DROP = 3;
// Not a WFP event type: the engine could not deliver `drops_lost` drop events (a queue or a
// kernel buffer overflowed). WFP itself never reports it.
inline constexpr std::uint32_t WFP_NET_EVENT_TYPE_DROPS_LOST = 0x484D0001;
enum class WfpIpVersion : std::uint8_t { V4, V6 };

struct WfpNetEventHeader {
  WfpIpVersion ip_version = WfpIpVersion::V4;
  std::uint8_t ip_protocol = 0;
  std::uint32_t local_addr_v4 = 0;   // host order
  std::uint32_t remote_addr_v4 = 0;  // host order
  std::array<std::uint8_t, 16> local_addr_v6{};
  std::array<std::uint8_t, 16> remote_addr_v6{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::vector<std::uint8_t> app_id;  // empty: the event carries none
  std::uint32_t process_id = 0;      // 0: the event carries none
};

struct WfpClassifyDrop {
  std::uint64_t filter_id = 0;
  std::uint16_t layer_id = 0;
};

struct WfpNetEvent {
  WfpNetEventHeader header;
  std::uint32_t type = WFP_NET_EVENT_TYPE_CLASSIFY_DROP;
  std::optional<WfpClassifyDrop> classify_drop;  // present for classify drops
  std::uint64_t drops_lost = 0;  // for WFP_NET_EVENT_TYPE_DROPS_LOST
};

// Called on a thread of the engine, possibly on several at once. `context` is what was given to
// `net_event_subscribe`; either pointer may be null.
using WfpNetEventCallback = void (*)(void* context, const WfpNetEvent* event);

// The engine. One object serves every session of the process; it is safe to call from several
// threads, each session being used by one thread at a time.
class WfpEngineApi {
 public:
  virtual ~WfpEngineApi() = default;

  // What a failure's status means for this engine in plain words, where it can say more than the
  // status's code (an engine reached through a service of its own names the service); empty
  // where the code is all there is to tell.
  virtual std::string failure_text(std::uint32_t) const { return {}; }

  // FwpmEngineOpen0 on the local engine with `authn_service` and no identity.
  virtual std::uint32_t engine_open(std::uint32_t authn_service, const WfpSession& session,
                                    WfpSessionHandle& out) = 0;
  // FwpmEngineClose0: aborts an open transaction; a dynamic session's objects vanish.
  virtual std::uint32_t engine_close(WfpSessionHandle session) = 0;
  // FwpmEngineSetOption0 with FWPM_ENGINE_COLLECT_NET_EVENTS as a 32-bit value.
  virtual std::uint32_t set_collect_net_events(WfpSessionHandle session, std::uint32_t value) = 0;

  // FwpmProviderAdd0 (no security descriptor) and FwpmProviderDeleteByKey0.
  virtual std::uint32_t provider_add(WfpSessionHandle session, const WfpProvider& provider) = 0;
  virtual std::uint32_t provider_delete_by_key(WfpSessionHandle session, const Guid& key) = 0;
  // FwpmSubLayerAdd0 (no security descriptor) and FwpmSubLayerDeleteByKey0.
  virtual std::uint32_t sublayer_add(WfpSessionHandle session, const WfpSublayer& sublayer) = 0;
  virtual std::uint32_t sublayer_delete_by_key(WfpSessionHandle session, const Guid& key) = 0;

  // FwpmTransactionBegin0 (flags 0), FwpmTransactionCommit0, FwpmTransactionAbort0.
  virtual std::uint32_t transaction_begin(WfpSessionHandle session) = 0;
  virtual std::uint32_t transaction_commit(WfpSessionHandle session) = 0;
  virtual std::uint32_t transaction_abort(WfpSessionHandle session) = 0;

  // FwpmGetAppIdFromFileName0 (and FwpmFreeMemory0 of its blob, which `app_id` owns here).
  virtual std::uint32_t app_id_from_file_name(std::string_view path, std::vector<std::uint8_t>& app_id) = 0;

  // FwpmFilterAdd0 (no security descriptor); `id` receives the engine-assigned filter id.
  virtual std::uint32_t filter_add(WfpSessionHandle session, const WfpFilter& filter, std::uint64_t& id) = 0;
  // FwpmFilterDeleteById0.
  virtual std::uint32_t filter_delete_by_id(WfpSessionHandle session, std::uint64_t id) = 0;

  // FwpmFilterCreateEnumHandle0: a snapshot of the matching filters, read in pages.
  virtual std::uint32_t filter_create_enum_handle(WfpSessionHandle session, const WfpFilterEnumTemplate& tmpl,
                                                  WfpEnumHandle& out) = 0;
  // FwpmFilterEnum0: up to `max_entries` next filters (none once the snapshot is read), and
  // FwpmFreeMemory0 of the page, which `page` owns here.
  virtual std::uint32_t filter_enum(WfpSessionHandle session, WfpEnumHandle handle, std::uint32_t max_entries,
                                    std::vector<WfpFilterEntry>& page) = 0;
  // FwpmFilterDestroyEnumHandle0.
  virtual std::uint32_t filter_destroy_enum_handle(WfpSessionHandle session, WfpEnumHandle handle) = 0;

  // FwpmNetEventSubscribe0 without enumeration template (every net event of the machine), flags 0.
  virtual std::uint32_t net_event_subscribe(WfpSessionHandle session, WfpNetEventCallback callback, void* context,
                                            WfpSubscriptionHandle& out) = 0;
  // FwpmNetEventUnsubscribe0: returns only after every call of the callback in flight has finished;
  // no call starts afterwards.
  virtual std::uint32_t net_event_unsubscribe(WfpSessionHandle session, WfpSubscriptionHandle subscription) = 0;

  // Why the engine blocks nothing now although it runs and holds filters (another program
  // changed what it enforces, and it is not back yet); empty while it filters, and always for
  // an engine whose filters nothing else can change.
  virtual std::string not_filtering(WfpSessionHandle) { return {}; }
  // Filters the session's last commit took out of the system that no enumeration listed (an
  // engine that lost its own record keeps what the system enforces until then); 0 elsewhere.
  virtual std::uint64_t unlisted_filters_removed(WfpSessionHandle) { return 0; }
};

}  // namespace hm
