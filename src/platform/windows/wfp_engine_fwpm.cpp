/*
 * Adapts the filtering engine's user-mode calls, reached through a table of function pointers that
 * system_fwpuclnt fills with the real ones, to the program's own WFP interface. Each method
 * converts the program's records into the engine's structures, makes one call through the table,
 * converts any result back, and returns the engine's status code unchanged. Memory the engine
 * hands out, such as enumeration pages and app ids, is copied and then released with the table's
 * free_memory. Net-event subscriptions keep their callback and context in a heap Subscriber. A
 * mutex-guarded map, keyed by subscription handle, owns each Subscriber, and deliver_net_event
 * receives it back as the engine's context.
 */
#include "platform/windows/wfp_engine_fwpm.hpp"

#include <cstring>
#include <string>

#include "core/kept_memory.hpp"
#include "platform/windows/wide_text.hpp"

namespace hm {

namespace {

// A null name or description from the engine becomes an empty string.
std::string narrow(const wchar_t* text) { return text ? from_wide(text) : std::string(); }

// Handles travel through the interface as 64-bit integers; these two convert through uintptr_t in
// each direction.
HANDLE as_handle(std::uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)); }
std::uint64_t handle_value(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// Compares all 16 bytes of the two GUIDs.
bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// A weight of type UINT8 gives that byte, and a UINT64 weight gives the value it points to. Any
// other type, or a null UINT64 pointer, gives 0.
std::uint64_t weight_value(const FWP_VALUE0& weight) {
  if (weight.type == FWP_UINT8) return weight.uint8;
  if (weight.type == FWP_UINT64 && weight.uint64) return *weight.uint64;
  return 0;
}

// Copies the address's 16 bytes exactly as they are.
std::array<std::uint8_t, 16> bytes_of(const FWP_BYTE_ARRAY16& array) {
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), array.byteArray16, bytes.size());
  return bytes;
}

// The engine's GUID for a key, and back: both hold the 16 bytes of the text form.
GUID to_win_guid(const Guid& guid) {
  const auto& b = guid.bytes;
  GUID out{};
  // Data1 is the first four bytes read most significant first: bytes 12 34 56 78 give 0x12345678.
  // Data2 and Data3 are built the same way from bytes 4–5 and 6–7.
  out.Data1 = static_cast<unsigned long>(b[0]) << 24 | static_cast<unsigned long>(b[1]) << 16 |
              static_cast<unsigned long>(b[2]) << 8 | b[3];
  out.Data2 = static_cast<unsigned short>(b[4] << 8 | b[5]);
  out.Data3 = static_cast<unsigned short>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) out.Data4[i] = b[8 + i];
  return out;
}

Guid from_win_guid(const GUID& guid) {
  Guid out;
  auto& b = out.bytes;
  // This is the exact inverse of to_win_guid: each field is split back most significant byte
  // first, so a round trip returns the same 16 bytes.
  b[0] = static_cast<std::uint8_t>(guid.Data1 >> 24);
  b[1] = static_cast<std::uint8_t>(guid.Data1 >> 16);
  b[2] = static_cast<std::uint8_t>(guid.Data1 >> 8);
  b[3] = static_cast<std::uint8_t>(guid.Data1);
  b[4] = static_cast<std::uint8_t>(guid.Data2 >> 8);
  b[5] = static_cast<std::uint8_t>(guid.Data2);
  b[6] = static_cast<std::uint8_t>(guid.Data3 >> 8);
  b[7] = static_cast<std::uint8_t>(guid.Data3);
  for (int i = 0; i < 8; ++i) b[8 + i] = guid.Data4[i];
  return out;
}

// An FWPM_FILTER0 with everything it points to, alive while the engine reads it.
class FilterRecord {
 public:
  explicit FilterRecord(const WfpFilter& from)
      : name_(to_wide(from.display_name)), description_(to_wide(from.description)), weight_(from.weight) {
    // Reserving first ensures that emplace_back in the add helpers never reallocates, so the
    // pointers that filter_ and the conditions hold into these vectors stay valid.
    const std::size_t n = from.conditions.size();
    conditions_.reserve(n);
    ranges_.reserve(n);
    // Each IPv6 range uses two addresses, low and high, so 2n addresses cover n conditions.
    addresses_.reserve(2 * n);
    blobs_.reserve(n);
    // std::visit sends each condition alternative to its matching add overload, which appends to
    // conditions_ in the same order.
    for (const WfpCondition& condition : from.conditions) std::visit([&](const auto& c) { add(c); }, condition);

    // filter_ points into this object's own strings and vectors, so the record must stay where it
    // is; copying is deleted, and with it the implicit move.
    filter_.displayData.name = name_.data();
    filter_.displayData.description = description_.data();
    filter_.flags = from.persistent ? FWPM_FILTER_FLAG_PERSISTENT : 0;
    // providerKey stays null unless a key is given, because filter_ is zero-initialised.
    if (from.provider_key) {
      provider_key_ = to_win_guid(*from.provider_key);
      filter_.providerKey = &provider_key_;
    }
    filter_.layerKey = to_win_guid(from.layer);
    filter_.subLayerKey = to_win_guid(from.sublayer);
    // The weight is passed as a UINT64 that points at the weight_ member, which lives as long as
    // the record.
    filter_.weight.type = FWP_UINT64;
    filter_.weight.uint64 = &weight_;
    filter_.numFilterConditions = static_cast<UINT32>(conditions_.size());
    // With no conditions the engine gets a count of 0 and a null array.
    filter_.filterCondition = conditions_.empty() ? nullptr : conditions_.data();
    filter_.action.type = from.action;
  }
  FilterRecord(const FilterRecord&) = delete;
  FilterRecord& operator=(const FilterRecord&) = delete;

  // The returned pointer and everything it reaches are valid only while this record lives.
  const FWPM_FILTER0* get() const { return &filter_; }

 private:
  // Marks the condition's value as a range and points it at a new element of ranges_, which the
  // caller then fills.
  FWP_RANGE0& add_range(FWP_CONDITION_VALUE0& value) {
    FWP_RANGE0& range = ranges_.emplace_back();
    value.type = FWP_RANGE_TYPE;
    value.rangeValue = &range;
    return range;
  }
  FWPM_FILTER_CONDITION0& add_condition(const GUID& field, FWP_MATCH_TYPE match) {
    FWPM_FILTER_CONDITION0& condition = conditions_.emplace_back();
    condition.fieldKey = field;
    condition.matchType = match;
    return condition;
  }
  // Each call takes a new element of addresses_, so the low and high bounds of a range never share
  // storage.
  FWP_BYTE_ARRAY16* add_address(const std::array<std::uint8_t, 16>& bytes) {
    FWP_BYTE_ARRAY16& array = addresses_.emplace_back();
    std::memcpy(array.byteArray16, bytes.data(), bytes.size());
    return &array;
  }

  // An IPv4 range stores its bounds directly as 32-bit values, with no extra storage.
  void add(const WfpRemoteRangeV4& c) {
    FWP_RANGE0& range = add_range(add_condition(fwp::FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_RANGE).conditionValue);
    range.valueLow.type = FWP_UINT32;
    range.valueLow.uint32 = c.low;
    range.valueHigh.type = FWP_UINT32;
    range.valueHigh.uint32 = c.high;
  }
  void add(const WfpRemoteRangeV6& c) {
    FWP_RANGE0& range = add_range(add_condition(fwp::FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_RANGE).conditionValue);
    range.valueLow.type = FWP_BYTE_ARRAY16_TYPE;
    range.valueLow.byteArray16 = add_address(c.low);
    range.valueHigh.type = FWP_BYTE_ARRAY16_TYPE;
    range.valueHigh.byteArray16 = add_address(c.high);
  }
  // The blob points at the caller's app_id bytes rather than a copy, so the WfpFilter must outlive
  // this record.
  void add(const WfpAppIdEquals& c) {
    FWPM_FILTER_CONDITION0& condition = add_condition(fwp::FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL);
    FWP_BYTE_BLOB& blob = blobs_.emplace_back();
    blob.size = static_cast<UINT32>(c.app_id.size());
    blob.data = const_cast<UINT8*>(c.app_id.data());  // the engine only reads it
    condition.conditionValue.type = FWP_BYTE_BLOB_TYPE;
    condition.conditionValue.byteBlob = &blob;
  }

  std::wstring name_;
  std::wstring description_;
  GUID provider_key_{};
  // This is the storage that filter_.weight.uint64 points to.
  UINT64 weight_ = 0;
  // Reserved to their final sizes before the first element: the pointers into them stay valid.
  std::vector<FWPM_FILTER_CONDITION0> conditions_;
  std::vector<FWP_RANGE0> ranges_;
  std::vector<FWP_BYTE_ARRAY16> addresses_;
  std::vector<FWP_BYTE_BLOB> blobs_;
  // Any field of filter_ that the constructor does not set stays zero.
  FWPM_FILTER0 filter_{};
};

// A net event as the interface's callback receives it.
void fill_net_event(const FWPM_NET_EVENT1& from, WfpNetEvent& to) {
  const FWPM_NET_EVENT_HEADER1& h = from.header;
  WfpNetEventHeader& header = to.header;
  // Any IP version other than V6 is treated as V4.
  header.ip_version = h.ipVersion == FWP_IP_VERSION_V6 ? WfpIpVersion::V6 : WfpIpVersion::V4;
  header.ip_protocol = h.ipProtocol;
  if (header.ip_version == WfpIpVersion::V6) {
    // The event object is reused from call to call, so the address family not in use is zeroed and
    // no earlier event's addresses remain.
    header.local_addr_v4 = header.remote_addr_v4 = 0;
    header.local_addr_v6 = bytes_of(h.localAddrV6);
    header.remote_addr_v6 = bytes_of(h.remoteAddrV6);
  } else {
    header.local_addr_v4 = h.localAddrV4;
    header.remote_addr_v4 = h.remoteAddrV4;
    header.local_addr_v6 = {};
    header.remote_addr_v6 = {};
  }
  header.local_port = h.localPort;
  header.remote_port = h.remotePort;
  // The app id is cleared when absent for the same reason: a reused event must not carry a
  // previous process's id.
  if (h.appId.data && h.appId.size)
    header.app_id.assign(h.appId.data, h.appId.data + h.appId.size);
  else
    header.app_id.clear();
  to.type = static_cast<std::uint32_t>(from.type);
  // The drop details are filled only for a classify-drop event that has them; otherwise they are
  // reset so nothing stale remains.
  if (from.type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP && from.classifyDrop)
    to.classify_drop = WfpClassifyDrop{from.classifyDrop->filterId, from.classifyDrop->layerId};
  else
    to.classify_drop.reset();
}

// The callback given to fwpuclnt: the event as the interface has it, handed on.
void deliver_net_event(void* context, const FWPM_NET_EVENT1* event) {
  // The context is the heap Subscriber that net_event_subscribe registered, so its address is
  // fixed for as long as the map owns it.
  const auto* subscriber = static_cast<const WfpEngineFwpm::Subscriber*>(context);
  if (!subscriber || !subscriber->callback) return;
  // A null event is passed to the callback as null, without conversion.
  if (!event) {
    subscriber->callback(subscriber->context, nullptr);
    return;
  }
  // Every drop of the machine comes through here, on a few threads of the engine: one event per
  // thread, reused, keeps the path free of allocation once its application-id buffer has grown.
  thread_local WfpNetEvent converted;
  // The converted event belongs to this thread and is overwritten by the next event, so the
  // callback must copy anything it keeps.
  fill_net_event(*event, converted);
  subscriber->callback(subscriber->context, &converted);
}

}  // namespace

// Fills the table with the system's fwpuclnt functions.
FwpuclntFunctions system_fwpuclnt() {
  return FwpuclntFunctions{
      .engine_open = FwpmEngineOpen0,
      .engine_close = FwpmEngineClose0,
      .engine_set_option = FwpmEngineSetOption0,
      .provider_add = FwpmProviderAdd0,
      .provider_delete_by_key = FwpmProviderDeleteByKey0,
      .sublayer_add = FwpmSubLayerAdd0,
      .sublayer_delete_by_key = FwpmSubLayerDeleteByKey0,
      .transaction_begin = FwpmTransactionBegin0,
      .transaction_commit = FwpmTransactionCommit0,
      .transaction_abort = FwpmTransactionAbort0,
      .get_app_id_from_file_name = FwpmGetAppIdFromFileName0,
      .filter_add = FwpmFilterAdd0,
      .filter_delete_by_id = FwpmFilterDeleteById0,
      .filter_create_enum_handle = FwpmFilterCreateEnumHandle0,
      .filter_enum = FwpmFilterEnum0,
      .filter_destroy_enum_handle = FwpmFilterDestroyEnumHandle0,
      .free_memory = FwpmFreeMemory0,
      .net_event_subscribe = FwpmNetEventSubscribe0,
      .net_event_unsubscribe = FwpmNetEventUnsubscribe0,
  };
}

// Converts an engine filter back into the program's form, the reverse of FilterRecord.
WfpFilter from_fwpm_filter(const FWPM_FILTER0& filter) {
  WfpFilter out;
  out.layer = from_win_guid(filter.layerKey);
  out.sublayer = from_win_guid(filter.subLayerKey);
  if (filter.providerKey) out.provider_key = from_win_guid(*filter.providerKey);
  out.display_name = narrow(filter.displayData.name);
  out.description = narrow(filter.displayData.description);
  out.weight = weight_value(filter.weight);
  out.persistent = (filter.flags & FWPM_FILTER_FLAG_PERSISTENT) != 0;
  out.action = filter.action.type;
  // The conditions the program makes; others have no counterpart in the interface.
  for (UINT32 i = 0; filter.filterCondition && i < filter.numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& c = filter.filterCondition[i];
    const FWP_CONDITION_VALUE0& value = c.conditionValue;
    // A remote-address range is read as IPv4 when both bounds are UINT32, and as IPv6 when both
    // are non-null 16-byte arrays. A range with mixed or null bounds is dropped.
    if (same_guid(c.fieldKey, fwp::FWPM_CONDITION_IP_REMOTE_ADDRESS) && c.matchType == FWP_MATCH_RANGE &&
        value.type == FWP_RANGE_TYPE && value.rangeValue) {
      const FWP_RANGE0& range = *value.rangeValue;
      if (range.valueLow.type == FWP_UINT32 && range.valueHigh.type == FWP_UINT32)
        out.conditions.push_back(WfpRemoteRangeV4{range.valueLow.uint32, range.valueHigh.uint32});
      else if (range.valueLow.type == FWP_BYTE_ARRAY16_TYPE && range.valueHigh.type == FWP_BYTE_ARRAY16_TYPE &&
               range.valueLow.byteArray16 && range.valueHigh.byteArray16)
        out.conditions.push_back(
            WfpRemoteRangeV6{bytes_of(*range.valueLow.byteArray16), bytes_of(*range.valueHigh.byteArray16)});
    } else if (same_guid(c.fieldKey, fwp::FWPM_CONDITION_ALE_APP_ID) && c.matchType == FWP_MATCH_EQUAL &&
               value.type == FWP_BYTE_BLOB_TYPE && value.byteBlob) {
      const FWP_BYTE_BLOB& blob = *value.byteBlob;
      WfpAppIdEquals app;
      // A blob with null data gives an empty app id.
      if (blob.data) app.app_id.assign(blob.data, blob.data + blob.size);
      out.conditions.push_back(std::move(app));
    }
  }
  return out;
}

WfpEngineFwpm::WfpEngineFwpm(FwpuclntFunctions functions) : fn_(functions) {}

// The map still holds only subscribers whose unsubscribe never succeeded or was never called.
WfpEngineFwpm::~WfpEngineFwpm() {
  // Subscriptions the engine would not end may still call back: their subscribers outlive this.
  for (auto& [handle, subscriber] : subscribers_) keep_for_process_life(subscriber.release());
}

// The strings named here live until the function returns, which covers the engine call that reads
// them; out is written only on success.
std::uint32_t WfpEngineFwpm::engine_open(std::uint32_t authn_service, const WfpSession& session,
                                         WfpSessionHandle& out) {
  std::wstring name = to_wide(session.display_name);
  std::wstring description = to_wide(session.description);
  FWPM_SESSION0 record{};  // zero session key: the engine assigns one
  record.displayData.name = name.data();
  record.displayData.description = description.data();
  record.flags = session.dynamic ? FWPM_SESSION_FLAG_DYNAMIC : 0;
  record.txnWaitTimeoutInMSec = session.txn_wait_timeout_ms;
  HANDLE engine = nullptr;
  // This opens the local engine with no explicit credentials.
  const DWORD status = fn_.engine_open(nullptr, authn_service, nullptr, &record, &engine);
  if (status == ERROR_SUCCESS) out = WfpSessionHandle{handle_value(engine)};
  return status;
}

std::uint32_t WfpEngineFwpm::engine_close(WfpSessionHandle session) {
  return fn_.engine_close(as_handle(session.value));
}

std::uint32_t WfpEngineFwpm::set_collect_net_events(WfpSessionHandle session, std::uint32_t value) {
  FWP_VALUE0 option{};
  option.type = FWP_UINT32;
  option.uint32 = value;
  // Sets the engine's net-event collection option to the given 32-bit value.
  return fn_.engine_set_option(as_handle(session.value), FWPM_ENGINE_COLLECT_NET_EVENTS, &option);
}

std::uint32_t WfpEngineFwpm::provider_add(WfpSessionHandle session, const WfpProvider& provider) {
  std::wstring name = to_wide(provider.display_name);
  std::wstring description = to_wide(provider.description);
  FWPM_PROVIDER0 record{};
  record.providerKey = to_win_guid(provider.key);
  record.displayData.name = name.data();
  record.displayData.description = description.data();
  record.flags = provider.persistent ? FWPM_PROVIDER_FLAG_PERSISTENT : 0;
  // The provider is added with no security descriptor.
  return fn_.provider_add(as_handle(session.value), &record, nullptr);
}

std::uint32_t WfpEngineFwpm::provider_delete_by_key(WfpSessionHandle session, const Guid& key) {
  const GUID win_key = to_win_guid(key);
  return fn_.provider_delete_by_key(as_handle(session.value), &win_key);
}

std::uint32_t WfpEngineFwpm::sublayer_add(WfpSessionHandle session, const WfpSublayer& sublayer) {
  std::wstring name = to_wide(sublayer.display_name);
  std::wstring description = to_wide(sublayer.description);
  // provider_key is declared outside the if block so that record.providerKey still points at live
  // storage during the call below.
  GUID provider_key{};
  FWPM_SUBLAYER0 record{};
  record.subLayerKey = to_win_guid(sublayer.key);
  record.displayData.name = name.data();
  record.displayData.description = description.data();
  // The flags are written through set_sublayer_flags so that all four bytes of the documented
  // field are set, not only the two that the header declares.
  fwp::set_sublayer_flags(record, sublayer.persistent ? FWPM_SUBLAYER_FLAG_PERSISTENT : 0);
  if (sublayer.provider_key) {
    provider_key = to_win_guid(*sublayer.provider_key);
    record.providerKey = &provider_key;
  }
  record.weight = sublayer.weight;
  return fn_.sublayer_add(as_handle(session.value), &record, nullptr);
}

std::uint32_t WfpEngineFwpm::sublayer_delete_by_key(WfpSessionHandle session, const Guid& key) {
  const GUID win_key = to_win_guid(key);
  return fn_.sublayer_delete_by_key(as_handle(session.value), &win_key);
}

std::uint32_t WfpEngineFwpm::transaction_begin(WfpSessionHandle session) {
  // A flags value of 0 begins a read-write transaction.
  return fn_.transaction_begin(as_handle(session.value), 0);
}

std::uint32_t WfpEngineFwpm::transaction_commit(WfpSessionHandle session) {
  return fn_.transaction_commit(as_handle(session.value));
}

std::uint32_t WfpEngineFwpm::transaction_abort(WfpSessionHandle session) {
  return fn_.transaction_abort(as_handle(session.value));
}

// app_id is always cleared and is filled only on success; the engine's blob is freed whatever the
// status.
std::uint32_t WfpEngineFwpm::app_id_from_file_name(std::string_view path, std::vector<std::uint8_t>& app_id) {
  const std::wstring file_name = to_wide(path);
  FWP_BYTE_BLOB* blob = nullptr;
  const DWORD status = fn_.get_app_id_from_file_name(file_name.c_str(), &blob);
  app_id.clear();
  if (status == ERROR_SUCCESS && blob && blob->data) app_id.assign(blob->data, blob->data + blob->size);
  if (blob) fn_.free_memory(reinterpret_cast<void**>(&blob));
  return status;
}

std::uint32_t WfpEngineFwpm::filter_add(WfpSessionHandle session, const WfpFilter& filter, std::uint64_t& id) {
  // The record lives until the end of this function, so everything the engine reads stays valid
  // during filter_add.
  const FilterRecord record(filter);
  UINT64 added = 0;
  const DWORD status = fn_.filter_add(as_handle(session.value), record.get(), nullptr, &added);
  if (status == ERROR_SUCCESS) id = added;
  return status;
}

std::uint32_t WfpEngineFwpm::filter_delete_by_id(WfpSessionHandle session, std::uint64_t id) {
  return fn_.filter_delete_by_id(as_handle(session.value), id);
}

std::uint32_t WfpEngineFwpm::filter_create_enum_handle(WfpSessionHandle session, const WfpFilterEnumTemplate& tmpl,
                                                       WfpEnumHandle& out) {
  GUID provider_key{};
  // The layer and action mask come from the template; a provider key is set only when one is
  // given.
  FWPM_FILTER_ENUM_TEMPLATE0 record{};  // no provider-context template, no conditions, no callout
  if (tmpl.provider_key) {
    provider_key = to_win_guid(*tmpl.provider_key);
    record.providerKey = &provider_key;
  }
  record.layerKey = to_win_guid(tmpl.layer);
  record.enumType = FWP_FILTER_ENUM_OVERLAPPING;
  record.actionMask = tmpl.action_mask;
  HANDLE handle = nullptr;
  const DWORD status = fn_.filter_create_enum_handle(as_handle(session.value), &record, &handle);
  if (status == ERROR_SUCCESS) out = WfpEnumHandle{handle_value(handle)};
  return status;
}

std::uint32_t WfpEngineFwpm::filter_enum(WfpSessionHandle session, WfpEnumHandle handle, std::uint32_t max_entries,
                                         std::vector<WfpFilterEntry>& page) {
  // The page is cleared first, so a failed call leaves it empty. Null entries are skipped, and the
  // engine's array is freed after the copies are made.
  page.clear();
  FWPM_FILTER0** entries = nullptr;
  UINT32 returned = 0;
  const DWORD status =
      fn_.filter_enum(as_handle(session.value), as_handle(handle.value), max_entries, &entries, &returned);
  if (status == ERROR_SUCCESS && entries) {
    page.reserve(returned);
    for (UINT32 i = 0; i < returned; ++i)
      if (entries[i]) page.push_back(WfpFilterEntry{entries[i]->filterId, from_fwpm_filter(*entries[i])});
  }
  if (entries) fn_.free_memory(reinterpret_cast<void**>(&entries));
  return status;
}

std::uint32_t WfpEngineFwpm::filter_destroy_enum_handle(WfpSessionHandle session, WfpEnumHandle handle) {
  return fn_.filter_destroy_enum_handle(as_handle(session.value), as_handle(handle.value));
}

std::uint32_t WfpEngineFwpm::net_event_subscribe(WfpSessionHandle session, WfpNetEventCallback callback,
                                                 void* context, WfpSubscriptionHandle& out) {
  // The subscriber lives on the heap so that the context pointer given to the engine stays the
  // same however the map stores its entries.
  auto subscriber = std::make_unique<Subscriber>(Subscriber{callback, context});
  // No enumeration template: every net event of the machine; flags 0; zero session key.
  FWPM_NET_EVENT_SUBSCRIPTION0 record{};
  HANDLE events = nullptr;
  const DWORD status =
      fn_.net_event_subscribe(as_handle(session.value), &record, deliver_net_event, subscriber.get(), &events);
  // If the engine refuses, the unique_ptr frees the subscriber here, because no subscription
  // exists that could call back.
  if (status != ERROR_SUCCESS) return status;
  out = WfpSubscriptionHandle{handle_value(events)};
  // mutex_ guards subscribers_ against unsubscribe running on another thread.
  std::lock_guard lock(mutex_);
  subscribers_[out.value] = std::move(subscriber);
  return status;
}

std::uint32_t WfpEngineFwpm::net_event_unsubscribe(WfpSessionHandle session, WfpSubscriptionHandle subscription) {
  const DWORD status = fn_.net_event_unsubscribe(as_handle(session.value), as_handle(subscription.value));
  // Only an ended subscription lets its subscriber go: otherwise the engine may still call back.
  if (status == ERROR_SUCCESS) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(subscription.value);
  }
  return status;
}

}  // namespace hm
