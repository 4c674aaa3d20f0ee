/*
 * Builds and parses the frames that pass between the program and the filtering service: a
 * four-byte little-endian length, then a payload that starts with a request's type byte or a
 * service message's tag. Writer appends fields to a string, and Reader takes them back with every
 * bound checked, keeping the first error so a decoder can read on and check ok() at the end. For
 * each message the encoder and the decoder must visit the same fields in the same order. Frame and
 * FilterEntriesWriter reserve the length field and fill it in once the body is written. In a
 * filter reply, a filter that matches the last whole one except for its address range goes as a
 * NewRange entry carrying only that range, and read_entries rebuilds the filter from it.
 */
#include "platform/engine_protocol.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

namespace hm::engine_protocol {

namespace {

// Service messages carry tags of their own, apart from the request types.
enum class MessageTag : std::uint8_t {
  // The later tags take the next values, 0x82 to 0x89 in this order, so moving or inserting one
  // changes what goes on the wire.
  Status = 0x81,
  TransactionBegun,
  AppId,
  FilterAdded,
  Handle,
  FilterEntries,
  NetEvent,
  Committed,
  EngineState,
};

// The byte before each condition of a filter, and the one kind byte shared by a run of streamed
// ranges.
enum class ConditionKind : std::uint8_t { V4 = 1, V6, AppId };
// How an entry of a filter reply is sent: Whole carries the filter; NewRange carries only a range,
// which replaces the range in the shape of the entry before it.
enum class EntryForm : std::uint8_t { Whole = 0, NewRange = 1 };

// Appends fields to the caller's string; integers wider than a byte go out little-endian on any
// host.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void raw(const void* data, std::size_t size) { out_.append(static_cast<const char*>(data), size); }
  void guid(const Guid& g) { raw(g.bytes.data(), 16); }
  // A flag byte, then the GUID only when there is one.
  void optional_guid(const std::optional<Guid>& g) {
    flag(g.has_value());
    if (g) guid(*g);
  }
  // A u32 length and then the bytes; text below goes the same way, with no terminator.
  void bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    raw(b.data(), b.size());
  }
  void text(std::string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    raw(t.data(), t.size());
  }

  // The data of an address range, without its kind.
  void range_data(const WfpCondition& c) {
    if (auto* r = std::get_if<WfpRemoteRangeV4>(&c)) {
      u32(r->low);
      u32(r->high);
    } else if (auto* r6 = std::get_if<WfpRemoteRangeV6>(&c)) {
      raw(r6->low.data(), 16);
      raw(r6->high.data(), 16);
    }
  }
  // With zero_range set, a range is written as a default-constructed range of its own family, so
  // the bytes keep the family but not that range's values.
  void condition(const WfpCondition& c, bool zero_range = false) {
    if (std::holds_alternative<WfpRemoteRangeV4>(c)) {
      u8(static_cast<std::uint8_t>(ConditionKind::V4));
      range_data(zero_range ? WfpCondition(WfpRemoteRangeV4{}) : c);
    } else if (std::holds_alternative<WfpRemoteRangeV6>(c)) {
      u8(static_cast<std::uint8_t>(ConditionKind::V6));
      range_data(zero_range ? WfpCondition(WfpRemoteRangeV6{}) : c);
    } else {
      u8(static_cast<std::uint8_t>(ConditionKind::AppId));
      bytes(std::get<WfpAppIdEquals>(c).app_id);
    }
  }
  // The field order here is the order Reader::filter reads in; the conditions follow a u16 count.
  void filter(const WfpFilter& f, int zeroed_slot = -1) {
    guid(f.layer);
    guid(f.sublayer);
    optional_guid(f.provider_key);
    text(f.display_name);
    text(f.description);
    u64(f.weight);
    flag(f.persistent);
    u32(f.action);
    u16(static_cast<std::uint16_t>(f.conditions.size()));
    for (std::size_t i = 0; i < f.conditions.size(); ++i)
      condition(f.conditions[i], static_cast<int>(i) == zeroed_slot);
  }
  void session(const WfpSession& s) {
    text(s.display_name);
    text(s.description);
    flag(s.dynamic);
    u32(s.txn_wait_timeout_ms);
  }
  // Both the IPv4 and the IPv6 address fields are written whatever the version; the drop details
  // follow only when their flag is 1.
  void net_event(const WfpNetEvent& e) {
    u32(e.type);
    const WfpNetEventHeader& h = e.header;
    u8(h.ip_version == WfpIpVersion::V6 ? 6 : 4);
    u8(h.ip_protocol);
    u32(h.local_addr_v4);
    u32(h.remote_addr_v4);
    raw(h.local_addr_v6.data(), 16);
    raw(h.remote_addr_v6.data(), 16);
    u16(h.local_port);
    u16(h.remote_port);
    bytes(h.app_id);
    u32(h.process_id);
    flag(e.classify_drop.has_value());
    if (e.classify_drop) {
      u64(e.classify_drop->filter_id);
      u16(e.classify_drop->layer_id);
    }
    u64(e.drops_lost);
  }

 private:
  // Little-endian: v = 0x0102 with size 2 gives the bytes 02 01.
  void put(std::uint64_t v, int size) {
    char b[8];
    for (int i = 0; i < size; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out_.append(b, static_cast<std::size_t>(size));
  }
  std::string& out_;
};

// Reads with every bound checked; the first failure is kept and every later read gives zeros.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Only the first reason is kept, so the error names where decoding first went wrong.
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }
  bool at_end() const { return pos_ == in_.size(); }

  std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  // A byte of 2 or more fails the read and gives false.
  bool flag() {
    const std::uint8_t v = u8();
    if (v > 1) fail("a flag other than 0 or 1");
    return v == 1;
  }
  // On a short message the target is zeroed, so fields read after a failure hold defined values.
  void raw(void* into, std::size_t size) {
    if (!take(size)) {
      std::memset(into, 0, size);
      return;
    }
    std::memcpy(into, in_.data() + pos_ - size, size);
  }
  Guid guid() {
    Guid g;
    raw(g.bytes.data(), 16);
    return g;
  }
  std::optional<Guid> optional_guid() {
    if (!flag()) return std::nullopt;
    return guid();
  }
  // The bytes are copied only after take() has found them in the message, so a forged length never
  // makes the vector larger than the message. A length over `limit` fails before anything is
  // taken.
  std::vector<std::uint8_t> bytes(std::size_t limit, const char* what) {
    const std::uint32_t size = u32();
    if (size > limit) fail(std::string(what) + " longer than its limit");
    if (!ok() || !take(size)) return {};
    return {in_.begin() + static_cast<std::ptrdiff_t>(pos_ - size), in_.begin() + static_cast<std::ptrdiff_t>(pos_)};
  }
  std::string text(std::size_t limit, const char* what) {
    const std::uint32_t size = u32();
    if (size > limit) fail(std::string(what) + " longer than its limit");
    if (!ok() || !take(size)) return {};
    return std::string(reinterpret_cast<const char*>(in_.data() + pos_ - size), size);
  }

  // Whether `count` items of `size` bytes each are there still.
  bool fits(std::uint64_t count, std::size_t size) const { return count <= (in_.size() - pos_) / size; }
  // The data of an address range of `kind` (V4 or V6).
  WfpCondition range_data(ConditionKind kind) {
    if (kind == ConditionKind::V4) {
      WfpRemoteRangeV4 r;
      r.low = u32();
      r.high = u32();
      return r;
    }
    // Any kind other than V4 is read as V6; the callers here pass only those two.
    WfpRemoteRangeV6 r;
    raw(r.low.data(), 16);
    raw(r.high.data(), 16);
    return r;
  }
  WfpCondition condition() {
    // The byte is cast before it is checked; a value that matches no case falls out of the switch
    // and fails below.
    const auto kind = static_cast<ConditionKind>(u8());
    switch (kind) {
      case ConditionKind::V4:
      case ConditionKind::V6: return range_data(kind);
      case ConditionKind::AppId: return WfpAppIdEquals{bytes(MAX_APP_ID_BYTES, "an app id")};
    }
    fail("an unknown condition kind");
    // A placeholder only: after a failure both decoders return the error, not this value.
    return WfpRemoteRangeV4{};
  }
  WfpCondition range() {
    WfpCondition c = condition();
    // Used for NewRange entries, where only an address range may stand.
    if (std::holds_alternative<WfpAppIdEquals>(c)) fail("an app id where an address range belongs");
    return c;
  }
  void filter(WfpFilter& f) {
    f.layer = guid();
    f.sublayer = guid();
    f.provider_key = optional_guid();
    f.display_name = text(MAX_TEXT_BYTES, "a display name");
    f.description = text(MAX_TEXT_BYTES, "a description");
    f.weight = u64();
    f.persistent = flag();
    f.action = u32();
    const std::uint16_t count = u16();
    // A count over the limit fails at once, and the loop below stops at the first failed
    // condition, so a forged count reads no further.
    if (count > MAX_CONDITIONS) fail("more conditions than the limit");
    // Cleared so `f` holds only the conditions read here.
    f.conditions.clear();
    for (std::uint16_t i = 0; i < count && ok(); ++i) f.conditions.push_back(condition());
  }
  WfpSession session() {
    WfpSession s;
    s.display_name = text(MAX_TEXT_BYTES, "a session name");
    s.description = text(MAX_TEXT_BYTES, "a session description");
    s.dynamic = flag();
    s.txn_wait_timeout_ms = u32();
    return s;
  }
  WfpNetEvent net_event() {
    WfpNetEvent e;
    e.type = u32();
    WfpNetEventHeader& h = e.header;
    const std::uint8_t version = u8();
    // A bad version fails the read but is still stored as V4, so the header holds a defined value.
    if (version != 4 && version != 6) fail("an IP version other than 4 or 6");
    h.ip_version = version == 6 ? WfpIpVersion::V6 : WfpIpVersion::V4;
    h.ip_protocol = u8();
    h.local_addr_v4 = u32();
    h.remote_addr_v4 = u32();
    raw(h.local_addr_v6.data(), 16);
    raw(h.remote_addr_v6.data(), 16);
    h.local_port = u16();
    h.remote_port = u16();
    h.app_id = bytes(MAX_APP_ID_BYTES, "an app id");
    h.process_id = u32();
    if (flag()) {
      WfpClassifyDrop drop;
      drop.filter_id = u64();
      drop.layer_id = u16();
      e.classify_drop = drop;
    }
    e.drops_lost = u64();
    return e;
  }

 private:
  bool take(std::size_t size) {
    // After a failure the position never moves again, so every later read gives zeros.
    if (!ok()) return false;
    // Compared as bytes remaining, which cannot overflow the way pos_ + size could.
    if (in_.size() - pos_ < size) {
      fail("the message ends early");
      return false;
    }
    pos_ += size;
    return true;
  }
  std::uint64_t get(int size) {
    if (!take(static_cast<std::size_t>(size))) return 0;
    std::uint64_t v = 0;
    // Assembles the value from its last byte down: 34 12 read with size 2 gives 0x1234.
    for (int i = size - 1; i >= 0; --i) v = v << 8 | in_[pos_ - static_cast<std::size_t>(size) + static_cast<std::size_t>(i)];
    return v;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Reserves the length field of a frame; `close` fills it in.
class Frame {
 public:
  // Four zero bytes hold the place of the length; start_ lets one string carry several frames one
  // after another.
  explicit Frame(std::string& out) : out_(out), start_(out.size()) { out_.append(4, '\0'); }
  ~Frame() {
    // The length counts the bytes appended after the length field, so the body must be complete
    // before the frame is destroyed.
    const auto length = static_cast<std::uint32_t>(out_.size() - start_ - 4);
    for (int i = 0; i < 4; ++i) out_[start_ + static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
  }
  // Not copyable, so the length is written by one object only.
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  std::string& out_;
  std::size_t start_;
};

// Whether b can be sent as a NewRange after a. A filter without a range slot (slot < 0) never can.
// Every other field must match, and b's range must sit at the same slot. The conditions apart from
// that slot are left to same_conditions_but_range.
bool same_shape_at(const WfpFilter& a, const WfpFilter& b, int slot) {
  if (slot < 0 || a.layer != b.layer || a.sublayer != b.sublayer || a.provider_key != b.provider_key ||
      a.weight != b.weight || a.persistent != b.persistent || a.action != b.action ||
      a.conditions.size() != b.conditions.size() || a.display_name != b.display_name ||
      a.description != b.description || range_slot_of(b) != slot)
    return false;
  return same_conditions_but_range(a.conditions, b.conditions, slot);
}

void encode_request_body(Writer& w, const Request& request) {
  // The type byte comes from the variant's index through type_of. Each branch below writes its
  // fields in the order read_request_of reads them; requests with no fields send the type byte
  // alone.
  w.u8(static_cast<std::uint8_t>(type_of(request)));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::Hello>) {
          w.u32(r.magic);
          w.u16(r.version);
        } else if constexpr (std::is_same_v<T, request::Open>) {
          w.u32(r.authn_service);
          w.session(r.session);
        } else if constexpr (std::is_same_v<T, request::SetCollectNetEvents>) {
          w.u32(r.value);
        } else if constexpr (std::is_same_v<T, request::ProviderAdd>) {
          w.guid(r.provider.key);
          w.text(r.provider.display_name);
          w.text(r.provider.description);
          w.flag(r.provider.persistent);
        } else if constexpr (std::is_same_v<T, request::ProviderDelete> || std::is_same_v<T, request::SublayerDelete>) {
          w.guid(r.key);
        } else if constexpr (std::is_same_v<T, request::SublayerAdd>) {
          w.guid(r.sublayer.key);
          w.text(r.sublayer.display_name);
          w.text(r.sublayer.description);
          w.flag(r.sublayer.persistent);
          w.optional_guid(r.sublayer.provider_key);
          w.u16(r.sublayer.weight);
        } else if constexpr (std::is_same_v<T, request::AppIdOfFile>) {
          w.text(r.path);
        } else if constexpr (std::is_same_v<T, request::FilterAdd>) {
          w.filter(r.filter);
        } else if constexpr (std::is_same_v<T, request::FilterDelete>) {
          w.u64(r.id);
        } else if constexpr (std::is_same_v<T, request::FilterEnumCreate>) {
          w.optional_guid(r.tmpl.provider_key);
          w.guid(r.tmpl.layer);
          w.u32(r.tmpl.action_mask);
        } else if constexpr (std::is_same_v<T, request::FilterEnumRead>) {
          w.u64(r.handle);
          w.u32(r.max_entries);
        } else if constexpr (std::is_same_v<T, request::FilterEnumDestroy> || std::is_same_v<T, request::Unsubscribe>) {
          w.u64(r.handle);
        } else if constexpr (std::is_same_v<T, request::FilterAddStreamed>) {
          w.u64(r.expected_id);
          w.filter(r.filter);
        } else if constexpr (std::is_same_v<T, request::FilterAddStreamedRanges>) {
          w.u64(r.first_id);
          w.u32(static_cast<std::uint32_t>(r.ranges.size()));
          // One kind byte stands for every range and is taken from the first. The decoder reads
          // all `count` ranges as that kind, 8 bytes each for V4 and 32 for V6.
          const bool v6 = !r.ranges.empty() && std::holds_alternative<WfpRemoteRangeV6>(r.ranges.front());
          w.u8(static_cast<std::uint8_t>(v6 ? ConditionKind::V6 : ConditionKind::V4));
          for (const WfpCondition& range : r.ranges) w.range_data(range);
        } else if constexpr (std::is_same_v<T, request::FilterDeleteStreamed>) {
          w.u64(r.first_id);
          w.u32(r.count);
        }
      },
      request);
}

// Reads the fields of a request whose type byte is already read. After a failure the request
// returned is incomplete, and only r's error counts.
Request read_request_of(RequestType type, Reader& r) {
  switch (type) {
    case RequestType::Hello: {
      request::Hello h;
      h.magic = r.u32();
      h.version = r.u16();
      return h;
    }
    case RequestType::Open: {
      request::Open o;
      o.authn_service = r.u32();
      o.session = r.session();
      return o;
    }
    case RequestType::Close: return request::Close{};
    case RequestType::SetCollectNetEvents: return request::SetCollectNetEvents{r.u32()};
    case RequestType::ProviderAdd: {
      request::ProviderAdd p;
      p.provider.key = r.guid();
      p.provider.display_name = r.text(MAX_TEXT_BYTES, "a provider name");
      p.provider.description = r.text(MAX_TEXT_BYTES, "a provider description");
      p.provider.persistent = r.flag();
      return p;
    }
    case RequestType::ProviderDelete: return request::ProviderDelete{r.guid()};
    case RequestType::SublayerAdd: {
      request::SublayerAdd s;
      s.sublayer.key = r.guid();
      s.sublayer.display_name = r.text(MAX_TEXT_BYTES, "a sublayer name");
      s.sublayer.description = r.text(MAX_TEXT_BYTES, "a sublayer description");
      s.sublayer.persistent = r.flag();
      s.sublayer.provider_key = r.optional_guid();
      s.sublayer.weight = r.u16();
      return s;
    }
    case RequestType::SublayerDelete: return request::SublayerDelete{r.guid()};
    case RequestType::TransactionBegin: return request::TransactionBegin{};
    case RequestType::TransactionCommit: return request::TransactionCommit{};
    case RequestType::TransactionAbort: return request::TransactionAbort{};
    case RequestType::AppIdOfFile: {
      request::AppIdOfFile a;
      a.path = r.text(MAX_PATH_BYTES, "a path");
      // Checked only when the text was read whole. A path must start with '/' and hold no NUL
      // byte, and an empty one fails as not absolute.
      if (r.ok() && (a.path.empty() || a.path.front() != '/')) r.fail("a path that is not absolute");
      if (r.ok() && a.path.find('\0') != std::string::npos) r.fail("a path with a NUL");
      return a;
    }
    case RequestType::FilterAdd: {
      request::FilterAdd a;
      r.filter(a.filter);
      return a;
    }
    case RequestType::FilterDelete: return request::FilterDelete{r.u64()};
    case RequestType::FilterEnumCreate: {
      request::FilterEnumCreate c;
      c.tmpl.provider_key = r.optional_guid();
      c.tmpl.layer = r.guid();
      c.tmpl.action_mask = r.u32();
      return c;
    }
    case RequestType::FilterEnumRead: {
      request::FilterEnumRead e;
      e.handle = r.u64();
      e.max_entries = r.u32();
      if (e.max_entries > MAX_ENUM_READ) r.fail("more filters asked for than the limit");
      return e;
    }
    case RequestType::FilterEnumDestroy: return request::FilterEnumDestroy{r.u64()};
    case RequestType::Subscribe: return request::Subscribe{};
    case RequestType::Unsubscribe: return request::Unsubscribe{r.u64()};
    case RequestType::FilterAddStreamed: {
      request::FilterAddStreamed a;
      a.expected_id = r.u64();
      r.filter(a.filter);
      return a;
    }
    case RequestType::FilterAddStreamedRanges: {
      request::FilterAddStreamedRanges a;
      a.first_id = r.u64();
      const std::uint32_t count = r.u32();
      // A count of 0 fails, as does a count above MAX_STREAMED_RANGES.
      if (count == 0 || count > MAX_STREAMED_RANGES) r.fail("a count of ranges out of its limits");
      const std::uint8_t kind = r.u8();
      if (r.ok() && kind != static_cast<std::uint8_t>(ConditionKind::V4) &&
          kind != static_cast<std::uint8_t>(ConditionKind::V6))
        r.fail("ranges of no address family");
      // Before anything is reserved, the count is checked against the bytes left (8 per V4 range,
      // 32 per V6), so a forged count reserves nothing: 1000 V6 ranges need 32000 bytes still in
      // the message.
      if (r.ok() && !r.fits(count, kind == static_cast<std::uint8_t>(ConditionKind::V4) ? 8 : 32))
        r.fail("the message ends early");
      if (r.ok()) a.ranges.reserve(count);
      for (std::uint32_t i = 0; i < count && r.ok(); ++i)
        a.ranges.push_back(r.range_data(static_cast<ConditionKind>(kind)));
      return a;
    }
    case RequestType::FilterDeleteStreamed: {
      request::FilterDeleteStreamed d;
      d.first_id = r.u64();
      d.count = r.u32();
      if (d.count == 0) r.fail("a run of no deletions");
      return d;
    }
    case RequestType::EngineState: return request::EngineState{};
  }
  // Reached by a type with no case above; Close is only a placeholder beside the error.
  r.fail("an unknown request");
  return request::Close{};
}

// Request types are taken as one unbroken run of numbers from Hello to EngineState, the same run
// that type_of maps the variant's alternatives onto.
bool known_request(std::uint8_t type) {
  return type >= static_cast<std::uint8_t>(RequestType::Hello) &&
         type <= static_cast<std::uint8_t>(RequestType::EngineState);
}

// The next filter id, then the providers and then the sublayers, each as a u32 count of (GUID,
// persistent flag) pairs, then the completeness flag and the generation; read_facts reads them in
// the same order.
void write_facts(Writer& w, const TransactionFacts& facts) {
  w.u64(facts.next_filter_id);
  for (const auto* objects : {&facts.providers, &facts.sublayers}) {
    w.u32(static_cast<std::uint32_t>(objects->size()));
    for (const auto& [key, persistent] : *objects) {
      w.guid(key);
      w.flag(persistent);
    }
  }
  w.flag(facts.complete);
  w.u64(facts.generation);
}

void read_facts(Reader& r, TransactionFacts& facts) {
  facts.next_filter_id = r.u64();
  for (auto* objects : {&facts.providers, &facts.sublayers}) {
    const std::uint32_t count = r.u32();
    // A count over MAX_FACT_OBJECTS fails, and the loop stops at the first failure.
    if (count > MAX_FACT_OBJECTS) r.fail("more objects than the limit");
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
      // The GUID is read in its own statement because the order in which function arguments are
      // evaluated is unspecified; inside emplace_back the flag could be read first.
      const Guid key = r.guid();
      objects->emplace_back(key, r.flag());
    }
  }
  facts.complete = r.flag();
  facts.generation = r.u64();
}

void read_entries(Reader& r, EnumEntries& out) {
  const std::uint32_t count = r.u32();
  if (count > MAX_ENUM_READ) r.fail("more filters than the limit");
  // The reservation is capped at 4096, so a forged count cannot reserve memory before the entries
  // are actually read.
  out.entries.reserve(std::min<std::uint32_t>(count, 4096));
  // The range slot of the last whole filter, which each following NewRange entry fills.
  int slot = -1;
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    EnumEntries::Entry e;
    e.id = r.u64();
    const std::uint8_t owner = r.u8();
    if (owner > static_cast<std::uint8_t>(Owner::OtherSession)) r.fail("an unknown owner");
    e.owner = static_cast<Owner>(owner);
    const std::uint8_t form = r.u8();
    if (form == static_cast<std::uint8_t>(EntryForm::Whole)) {
      WfpFilter& shape = out.shapes.emplace_back();
      r.filter(shape);
      e.shape = static_cast<std::uint32_t>(out.shapes.size() - 1);
      slot = range_slot_of(shape);
      if (slot >= 0) e.range = shape.conditions[static_cast<std::size_t>(slot)];
    } else if (form == static_cast<std::uint8_t>(EntryForm::NewRange) && i > 0) {
      // Reached only after the first entry. The entry takes the shape of the entry before it,
      // which is the last whole filter's shape. Its range must be of the same family as the one at
      // that slot, and after a whole filter with no range slot, slot stays -1 and the entry fails.
      e.shape = out.entries.back().shape;
      e.range = r.range();
      if (slot < 0 || out.shapes[e.shape].conditions[static_cast<std::size_t>(slot)].index() != e.range.index())
        r.fail("a new range of another family, or for a filter without one");
    } else {
      r.fail("an unknown filter form");
    }
    // Kept even when a read failed; the decoder then returns the error and not these entries.
    out.entries.push_back(std::move(e));
  }
}

}  // namespace

RequestType type_of(const Request& request) {
  // The variant's alternatives follow the order of the request types, index 0 being Hello.
  return static_cast<RequestType>(request.index() + static_cast<std::size_t>(RequestType::Hello));
}

bool is_streamed(RequestType type) {
  // decode_service_message refuses a Status or Handle reply that names one of these.
  return type == RequestType::FilterAddStreamed || type == RequestType::FilterAddStreamedRanges ||
         type == RequestType::FilterDeleteStreamed;
}


// Compared at a's range slot, so a filter without a range never has the same shape as another.
bool same_shape(const WfpFilter& a, const WfpFilter& b) { return same_shape_at(a, b, range_slot_of(a)); }

bool fits_limits(const WfpFilter& filter) {
  if (filter.display_name.size() > MAX_TEXT_BYTES || filter.description.size() > MAX_TEXT_BYTES ||
      filter.conditions.size() > MAX_CONDITIONS)
    return false;
  // An estimate of the encoded size: a fixed 128 bytes, the two texts, 5 per app id (kind byte and
  // length) plus its bytes, and 33 per range, the size of a V6 range with its kind byte. Names of
  // 10 and 20 bytes, one range and a 100-byte app id give 128 + 30 + 33 + 105 = 296.
  std::size_t bytes = 128 + filter.display_name.size() + filter.description.size();
  for (const WfpCondition& c : filter.conditions) {
    if (auto* app = std::get_if<WfpAppIdEquals>(&c)) {
      if (app->app_id.size() > MAX_APP_ID_BYTES) return false;
      bytes += 5 + app->app_id.size();
    } else {
      bytes += 33;
    }
  }
  return bytes <= MAX_FRAME_BYTES;
}

std::expected<std::optional<std::size_t>, std::string> complete_frame(std::span<const std::uint8_t> bytes,
                                                                      std::size_t limit) {
  // Fewer than four bytes means the length is not in yet, so the answer is to wait: no value and
  // no error.
  if (bytes.size() < 4) return std::nullopt;
  const std::uint32_t length = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                               static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  // An empty frame, or one over `limit`, fails as soon as its length is in, before any of the body
  // has to be buffered.
  if (length == 0) return std::unexpected("an empty frame");
  if (length > limit) return std::unexpected("a frame longer than the limit");
  // For example, 05 00 00 00 followed by 3 bytes waits; followed by 5 or more it gives 9, the
  // frame's size with its length field.
  if (bytes.size() - 4 < length) return std::nullopt;
  return std::size_t{length} + 4;
}

void encode(const Request& request, std::string& out) {
  // The frame's length is filled in when `frame` goes out of scope, after the body; whatever `out`
  // held before is kept ahead of this frame.
  Frame frame(out);
  Writer w(out);
  encode_request_body(w, request);
}

void encode(const ServiceMessage& message, std::string& out) {
  // A reply of filters makes its frame itself.
  if (auto* entries = std::get_if<reply::FilterEntries>(&message); entries && entries->status == wfp_code::ok) {
    FilterEntriesWriter writer(out);
    WfpFilter filter;
    for (std::size_t i = 0; i < entries->entries.size(); ++i) {
      // Rebuilds each full filter from its shape and range before it is written.
      entries->entries.filter_into(i, filter);
      writer.add(entries->entries.entries[i].id, entries->entries.entries[i].owner, filter);
    }
    writer.finish();
    return;
  }
  Frame frame(out);
  Writer w(out);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, reply::Status>) {
          w.u8(static_cast<std::uint8_t>(MessageTag::Status));
          // The request's type goes with the status, so the reply names what it answers.
          w.u8(static_cast<std::uint8_t>(m.to));
          w.u32(m.status);
        } else if constexpr (std::is_same_v<T, reply::TransactionBegun>) {
          w.u8(static_cast<std::uint8_t>(MessageTag::TransactionBegun));
          w.u32(m.status);
          // The facts follow only an ok status, as read_facts is called only then; the app id
          // below works the same way.
          if (m.status == wfp_code::ok) write_facts(w, m.facts);
        } else if constexpr (std::is_same_v<T, reply::Committed>) {
          w.u8(static_cast<std::uint8_t>(MessageTag::Committed));
          w.u32(m.status);
          w.u64(m.generation);
          w.u64(m.unlisted_removed);
        } else if constexpr (std::is_same_v<T, reply::AppId>) {
          w.u8(static_cast<std::uint8_t>(MessageTag::AppId));
          w.u32(m.status);
          if (m.status == wfp_code::ok) w.bytes(m.app_id);
        } else if constexpr (std::is_same_v<T, reply::FilterAdded>) {
          w.u8(static_cast<std::uint8_t>(MessageTag::FilterAdded));
          w.u32(m.status);
          w.u64(m.id);
        } else if constexpr (std::is_same_v<T, reply::Handle>) {
          w.u8(static_cast<std::uint8_t>(MessageTag::Handle));
          w.u8(static_cast<std::uint8_t>(m.to));
          w.u32(m.status);
          w.u64(m.handle);
        } else if constexpr (std::is_same_v<T, reply::FilterEntries>) {
          w.u8(static_cast<std::uint8_t>(MessageTag::FilterEntries));  // a failure: no filters
          w.u32(m.status);
        } else if constexpr (std::is_same_v<T, NetEvent>) {
          w.u8(static_cast<std::uint8_t>(MessageTag::NetEvent));
          w.u64(m.subscription);
          w.net_event(m.event);
        } else if constexpr (std::is_same_v<T, reply::EngineState>) {
          w.u8(static_cast<std::uint8_t>(MessageTag::EngineState));
          w.text(m.not_filtering);
        }
      },
      message);
}

// `payload` is a frame's body without its length field. The type is checked before its fields are
// read, and a message with bytes left over fails as a whole.
std::expected<Request, std::string> decode_request(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  const std::uint8_t type = r.u8();
  if (!r.ok()) return std::unexpected(r.error());
  if (!known_request(type)) return std::unexpected("an unknown request");
  Request request = read_request_of(static_cast<RequestType>(type), r);
  if (r.ok() && !r.at_end()) r.fail("bytes after the message");
  if (!r.ok()) return std::unexpected(r.error());
  return request;
}

std::expected<ServiceMessage, std::string> decode_service_message(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  ServiceMessage message;
  // A reply names the request it answers; an unknown type or a streamed one fails.
  auto request_type = [&] {
    const std::uint8_t type = r.u8();
    if (!known_request(type) || is_streamed(static_cast<RequestType>(type))) r.fail("a reply to no request");
    return static_cast<RequestType>(type);
  };
  // The tag byte is cast first; a byte that is no tag goes to default and fails.
  switch (static_cast<MessageTag>(r.u8())) {
    case MessageTag::Status: {
      reply::Status s;
      s.to = request_type();
      s.status = r.u32();
      message = s;
      break;
    }
    case MessageTag::TransactionBegun: {
      reply::TransactionBegun t;
      t.status = r.u32();
      if (t.status == wfp_code::ok) read_facts(r, t.facts);
      message = std::move(t);
      break;
    }
    case MessageTag::Committed: {
      reply::Committed c;
      c.status = r.u32();
      c.generation = r.u64();
      c.unlisted_removed = r.u64();
      message = c;
      break;
    }
    case MessageTag::AppId: {
      reply::AppId a;
      a.status = r.u32();
      if (a.status == wfp_code::ok) a.app_id = r.bytes(MAX_APP_ID_BYTES, "an app id");
      message = std::move(a);
      break;
    }
    case MessageTag::FilterAdded: {
      reply::FilterAdded f;
      f.status = r.u32();
      f.id = r.u64();
      message = f;
      break;
    }
    case MessageTag::Handle: {
      reply::Handle h;
      h.to = request_type();
      // A handle answers only FilterEnumCreate or Subscribe.
      if (h.to != RequestType::FilterEnumCreate && h.to != RequestType::Subscribe) r.fail("a handle for no handle");
      h.status = r.u32();
      h.handle = r.u64();
      message = h;
      break;
    }
    case MessageTag::FilterEntries: {
      reply::FilterEntries f;
      f.status = r.u32();
      if (f.status == wfp_code::ok) read_entries(r, f.entries);
      message = std::move(f);
      break;
    }
    case MessageTag::EngineState: {
      reply::EngineState e;
      e.not_filtering = r.text(MAX_TEXT_BYTES, "a reason");
      message = std::move(e);
      break;
    }
    case MessageTag::NetEvent: {
      NetEvent n;
      n.subscription = r.u64();
      n.event = r.net_event();
      message = std::move(n);
      break;
    }
    default:
      r.fail("an unknown message");
  }
  if (r.ok() && !r.at_end()) r.fail("bytes after the message");
  if (!r.ok()) return std::unexpected(r.error());
  return message;
}

// Gives the reply type that answers `to`, carrying `status` with empty or zero data: a failed
// FilterAdd becomes FilterAdded with id 0, and a failed FilterEnumRead becomes FilterEntries with
// no entries. Requests without a reply type of their own get a plain Status.
ServiceMessage status_reply(RequestType to, std::uint32_t status) {
  switch (to) {
    case RequestType::TransactionBegin: return reply::TransactionBegun{status, {}};
    case RequestType::TransactionCommit: return reply::Committed{status, 0};
    case RequestType::AppIdOfFile: return reply::AppId{status, {}};
    case RequestType::FilterAdd: return reply::FilterAdded{status, 0};
    case RequestType::FilterEnumCreate:
    case RequestType::Subscribe: return reply::Handle{to, status, 0};
    case RequestType::FilterEnumRead: return reply::FilterEntries{status, {}};
    default: return reply::Status{to, status};
  }
}

void EnumEntries::filter_into(std::size_t i, WfpFilter& out) const {
  const Entry& e = entries[i];
  // Copies the shape, then puts the entry's own range at the shape's range slot; a shape without a
  // slot is returned as it is.
  out = shapes[e.shape];
  const int slot = range_slot_of(out);
  if (slot >= 0) out.conditions[static_cast<std::size_t>(slot)] = e.range;
}

// Writes the frame's head with a length and a count of 0, both filled in by finish(); start_ keeps
// where this frame begins in `out`.
FilterEntriesWriter::FilterEntriesWriter(std::string& out) : out_(out), start_(out.size()) {
  Writer w(out_);
  w.u32(0);  // the frame's length
  w.u8(static_cast<std::uint8_t>(MessageTag::FilterEntries));
  w.u32(wfp_code::ok);
  w.u32(0);  // the count
}

bool FilterEntriesWriter::add(std::uint64_t id, Owner owner, const WfpFilter& filter) {
  // Once MAX_ENUM_READ entries are in, nothing more is added.
  if (count_ == MAX_ENUM_READ) return false;
  const std::size_t before = out_.size();
  Writer w(out_);
  w.u64(id);
  w.u8(static_cast<std::uint8_t>(owner));
  // Compared with the last whole filter, not with the last entry; this matches read_entries, which
  // gives each NewRange the shape of the entry before it.
  const bool new_range = have_previous_ && same_shape_at(previous_, filter, previous_slot_);
  if (new_range) {
    w.u8(static_cast<std::uint8_t>(EntryForm::NewRange));
    // condition() writes the kind byte with the range, which is what Reader::range reads back.
    w.condition(filter.conditions[static_cast<std::size_t>(previous_slot_)]);
  } else {
    w.u8(static_cast<std::uint8_t>(EntryForm::Whole));
    w.filter(filter);
  }
  // An entry that would push the frame, length field included, past MAX_SERVICE_FRAME_BYTES is cut
  // off again. The writer is left as it was, and false is returned.
  if (out_.size() - start_ > MAX_SERVICE_FRAME_BYTES) {
    out_.resize(before);
    return false;
  }
  // Only a whole entry becomes the shape that later entries are compared with.
  if (!new_range) {
    previous_ = filter;
    previous_slot_ = range_slot_of(filter);
    have_previous_ = true;
  }
  ++count_;
  return true;
}

void FilterEntriesWriter::finish() {
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  // The length counts everything after its own four bytes. The count sits after the length, the
  // tag byte and the status, at start_ + 9. Until this runs the frame's length reads 0, which
  // complete_frame rejects as empty.
  put32(start_, static_cast<std::uint32_t>(out_.size() - start_ - 4));
  put32(start_ + 4 + 1 + 4, count_);
}

}  // namespace hm::engine_protocol
