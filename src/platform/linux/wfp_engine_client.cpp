#include "platform/linux/wfp_engine_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <compare>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "core/utf16.hpp"
#include "platform/linux/descriptor_passing.hpp"
#include "platform/linux/path_follower.hpp"
#include "platform/wfp_engine_sim.hpp"
#include "platform/engine_protocol.hpp"

namespace hm {

namespace ep = engine_protocol;

namespace {

// Names the program of a drop the service could not name: under its unit it may not look into
// the processes of other users, which the window's user may for its own. The drop event carries
// the path as an app id, UTF-16LE with a terminating NUL.
void name_sender_from_proc(WfpNetEvent& event) {
  WfpNetEventHeader& header = event.header;
  if (!header.app_id.empty() || header.process_id == 0) return;
  std::array<char, 4096> buffer{};
  const ssize_t length = ::readlink(fmt::format("/proc/{}/exe", header.process_id).c_str(), buffer.data(),
                                    buffer.size() - 1);
  if (length <= 0) return;
  std::u16string units = utf8_to_utf16(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
  units.push_back(u'\0');
  header.app_id.reserve(units.size() * 2);
  for (char16_t unit : units) {
    header.app_id.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    header.app_id.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
}

// Streamed requests are sent once this many bytes of them wait, or before a request that waits;
// adds of one rule go this many to a message, so the service starts on them early.
constexpr std::size_t STREAM_FLUSH_BYTES = std::size_t{256} << 10;
constexpr std::size_t RANGES_PER_MESSAGE = ep::MAX_STREAMED_RANGES;
// The app ids the service made for this client that are remembered, so that filters naming them
// need not wait for its answer; past it they are forgotten (and such filters wait once more).
constexpr std::size_t MOST_APP_IDS_MADE = std::size_t{1} << 18;

// The filters a session saw and made, kept between its transactions: what an enumeration made
// in a transaction brought (of every action, wholly read: the templates it covers), and the
// filters the session added since. While the engine's filters keep the generation they had
// right after the session's last commit, they are the engine's filters for those templates, and
// its enumerations are read from here instead of the service.
class FilterRecord {
 public:
  struct Entry {
    std::uint64_t id = 0;
    std::uint32_t shape = 0;
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 16> low{};  // the first address range: IPv4 bounds in 4 bytes, host order
    std::array<std::uint8_t, 16> high{};
  };
  // MINE: an add of the session may take it back (the session's owner is the filter's).
  static constexpr std::uint8_t LIVE = 1, MINE = 2, RANGED = 4, V6 = 8;

  void clear() {
    shapes_.clear();
    shape_index_.clear();
    range_slots_.clear();
    last_shape_ = 0;
    entries_.clear();
    sorted_ = true;
    hint_ = 0;
    covered_.clear();
    generation = 0;
  }
  std::uint64_t generation = 0;  // the engine's, while the record is its filters; 0: not known

  bool covers(const WfpFilterEnumTemplate& t) const {
    return std::ranges::any_of(covered_, [&](const WfpFilterEnumTemplate& c) { return same(c, t); });
  }
  // Whether the filters of `t` may be in the record already (another template of theirs).
  bool overlaps(const WfpFilterEnumTemplate& t) const {
    return std::ranges::any_of(covered_, [&](const WfpFilterEnumTemplate& c) {
      return c.layer == t.layer && (!c.provider_key || !t.provider_key || c.provider_key == t.provider_key);
    });
  }
  void cover(const WfpFilterEnumTemplate& t) {
    if (t.action_mask == 0xFFFFFFFF && !covers(t)) covered_.push_back(t);
  }
  // Which shapes `t` enumerates, by index; the entries are put in id order, as the engine
  // enumerates them.
  std::vector<char> shapes_matching(const WfpFilterEnumTemplate& t) {
    std::vector<char> matching(shapes_.size());
    for (std::size_t i = 0; i < shapes_.size(); ++i) {
      const WfpFilter& shape = shapes_[i];
      matching[i] = shape.layer == t.layer && (!t.provider_key || shape.provider_key == t.provider_key) &&
                    (shape.action & t.action_mask) != 0;
    }
    if (!sorted_) find(0);
    return matching;
  }
  std::span<const Entry> entries() const { return entries_; }

  // Adds a filter; `shape` comes from `shape_of`.
  void add(std::uint64_t id, std::uint32_t shape, bool mine, const WfpCondition* range) {
    Entry e;
    e.id = id;
    e.shape = shape;
    e.flags = LIVE | (mine ? MINE : 0);
    if (auto* r = range ? std::get_if<WfpRemoteRangeV4>(range) : nullptr) {
      e.flags |= RANGED;
      std::memcpy(e.low.data(), &r->low, 4);
      std::memcpy(e.high.data(), &r->high, 4);
    } else if (auto* r6 = range ? std::get_if<WfpRemoteRangeV6>(range) : nullptr) {
      e.flags |= RANGED | V6;
      e.low = r6->low;
      e.high = r6->high;
    }
    if (!entries_.empty() && entries_.back().id >= id) sorted_ = false;
    if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<std::size_t>(4096, 2 * entries_.size()));
    entries_.push_back(e);
  }
  // The index of the shape of `filter` (the filter but for its first address range), added when
  // new. The filters of a rule come one after another: the shape used last is tried first, then
  // those of its hash.
  std::uint32_t shape_of(const WfpFilter& filter) {
    if (last_shape_ < shapes_.size() && has_shape(last_shape_, filter)) return last_shape_;
    const std::size_t hash = shape_hash(filter);
    for (auto [it, end] = shape_index_.equal_range(hash); it != end; ++it)
      if (has_shape(it->second, filter)) return last_shape_ = it->second;
    shapes_.push_back(filter);
    range_slots_.push_back(range_slot_of(filter));
    last_shape_ = static_cast<std::uint32_t>(shapes_.size() - 1);
    shape_index_.emplace(hash, last_shape_);
    return last_shape_;
  }
  bool has_shape(std::uint32_t shape, const WfpFilter& filter) const {
    return range_slots_[shape] >= 0 ? ep::same_shape(shapes_[shape], filter) : shapes_[shape] == filter;
  }
  // Where the filters of `shape` have their address range; -1: nowhere.
  int range_slot(std::uint32_t shape) const { return range_slots_[shape]; }

  Entry* find(std::uint64_t id) {
    if (!sorted_) {
      std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
      sorted_ = true;
      hint_ = 0;
    }
    // Deletions and adds mostly walk the ids in order.
    for (std::size_t i = hint_; i < std::min(hint_ + 2, entries_.size()); ++i)
      if (entries_[i].id == id) return &entries_[(hint_ = i)];
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id, [](const Entry& e, std::uint64_t v) { return e.id < v; });
    if (it == entries_.end() || it->id != id) return nullptr;
    hint_ = static_cast<std::size_t>(it - entries_.begin());
    return &*it;
  }
  // Whether an add of the session, of shape `shape` and address range `range`, takes the entry
  // back: it is the same filter, and the session's.
  bool taken_back_by(const Entry& e, std::uint32_t shape, const WfpCondition* range) const {
    if (!(e.flags & MINE) || e.shape != shape) return false;
    if (!range) return true;
    if (auto* r = std::get_if<WfpRemoteRangeV4>(range)) {
      WfpRemoteRangeV4 held;
      std::memcpy(&held.low, e.low.data(), 4);
      std::memcpy(&held.high, e.high.data(), 4);
      return !(e.flags & V6) && held == *r;
    }
    const auto& r6 = std::get<WfpRemoteRangeV6>(*range);
    return (e.flags & V6) && e.low == r6.low && e.high == r6.high;
  }
  // How the entry's address range orders against `range` (as the engine orders the filters of
  // one shape: IPv4 bounds as numbers, IPv6 bounds as bytes); equal when neither has one.
  static std::strong_ordering range_order(const Entry& e, const WfpCondition* range) {
    if (!range) return std::strong_ordering::equal;
    if (auto* r = std::get_if<WfpRemoteRangeV4>(range)) {
      WfpRemoteRangeV4 held;
      std::memcpy(&held.low, e.low.data(), 4);
      std::memcpy(&held.high, e.high.data(), 4);
      return std::tie(held.low, held.high) <=> std::tie(r->low, r->high);
    }
    const auto& r6 = std::get<WfpRemoteRangeV6>(*range);
    return std::tie(e.low, e.high) <=> std::tie(r6.low, r6.high);
  }
  // The whole filter of the entry into `out`, whose storage is used again.
  void fill(const Entry& e, WfpFilter& out) const {
    const WfpFilter& shape = shapes_[e.shape];
    const int slot = e.flags & RANGED ? range_slots_[e.shape] : -1;
    if (out.conditions.size() != shape.conditions.size()) {
      out = shape;
    } else {
      // A page's storage mostly held a filter of the same shape: each field is copied into it,
      // and the range once.
      assign_all_but_conditions(out, shape);
      for (std::size_t i = 0; i < shape.conditions.size(); ++i)
        if (static_cast<int>(i) != slot) out.conditions[i] = shape.conditions[i];
    }
    if (slot >= 0) out.conditions[static_cast<std::size_t>(slot)] = range_of(e);
  }
  // After a commit: only the filters in force stay.
  void drop_dead() {
    std::erase_if(entries_, [](const Entry& e) { return !(e.flags & LIVE); });
    hint_ = 0;
  }

 private:
  static bool same(const WfpFilterEnumTemplate& a, const WfpFilterEnumTemplate& b) {
    return a.provider_key == b.provider_key && a.layer == b.layer && a.action_mask == b.action_mask;
  }
  static WfpCondition range_of(const Entry& e) {
    if (e.flags & V6) return WfpRemoteRangeV6{e.low, e.high};
    WfpRemoteRangeV4 r;
    std::memcpy(&r.low, e.low.data(), 4);
    std::memcpy(&r.high, e.high.data(), 4);
    return r;
  }

  // What tells shapes apart, the address ranges left out: filters of one shape hash alike.
  static std::size_t shape_hash(const WfpFilter& f) {
    std::hash<std::string_view> text;
    auto mix = [](std::size_t seed, std::size_t value) {
      return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    };
    auto bytes = [&](const auto& b) { return text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); };
    std::size_t h = mix(text(f.display_name), text(f.description));
    h = mix(h, f.weight);
    h = mix(h, f.action << 1 | (f.persistent ? 1 : 0));
    h = mix(h, bytes(f.layer.bytes));
    h = mix(h, bytes(f.sublayer.bytes));
    for (const WfpCondition& c : f.conditions) {
      h = mix(h, c.index());
      if (const auto* app = std::get_if<WfpAppIdEquals>(&c)) h = mix(h, bytes(app->app_id));
    }
    return h;
  }

  std::vector<WfpFilter> shapes_;
  std::unordered_multimap<std::size_t, std::uint32_t> shape_index_;  // shapes by hash
  std::vector<int> range_slots_;  // of each shape
  std::uint32_t last_shape_ = 0;
  std::vector<Entry> entries_;
  bool sorted_ = true;
  std::size_t hint_ = 0;
  std::vector<WfpFilterEnumTemplate> covered_;
};

// What the engine holds while this session's transaction is open, as far as it matters to the
// outcome of adding and deleting filters: the providers and sublayers, the next new id, the
// filters this transaction may delete without asking (the record's), and which deleted filters
// an add takes back with its id (the engine's rule: adds equal, in order, to the filters deleted
// before them, in id order, until the first that is not).
class TxnMirror {
 public:
  void begin(ep::TransactionFacts facts, bool dynamic) {
    end();
    open_ = true;
    dynamic_ = dynamic;
    streaming_ = facts.complete;
    next_id_ = facts.next_filter_id;
    generation_ = facts.generation;
    for (const auto& [key, persistent] : facts.providers) providers_[key] = persistent;
    for (const auto& [key, persistent] : facts.sublayers) sublayers_[key] = persistent;
    // Filters changed since the session's last commit: the record is not the engine's any more.
    if (generation_ == 0 || generation_ != record_.generation) record_.clear();
    ++serial_;
  }
  // Forgets the transaction; the record stays.
  void end() {
    open_ = streaming_ = false;
    next_id_ = 0;
    providers_.clear();
    sublayers_.clear();
    last_provider_.valid = last_sublayer_.valid = false;
    runs_.clear();
    sorted_ = closed_ = false;
    next_run_ = 0;
    next_offset_ = 0;
    by_shape_.reset();
    unknown_ = false;
    told_shape_.reset();
  }
  // A committed transaction: the record is the engine's filters of the covered templates at
  // `generation` (0: unknown).
  void committed(std::uint64_t generation) {
    record_.drop_dead();
    record_.generation = generation;
    end();
  }
  // An aborted or failed one: what it did to the record is not the engine's.
  void aborted() {
    record_.clear();
    end();
  }
  bool open() const { return open_; }
  bool streaming() const { return open_ && streaming_; }
  std::uint64_t serial() const { return serial_; }
  bool dynamic() const { return dynamic_; }
  FilterRecord& record() { return record_; }
  // Whether an enumeration of `t` made now is read from the record.
  bool record_serves(const WfpFilterEnumTemplate& t) const {
    return open_ && record_.generation != 0 && record_.generation == generation_ && record_.covers(t);
  }
  // An enumeration's filter, owned as `owner` says: kept in the record.
  void know(std::uint64_t id, std::uint32_t shape, ep::Owner owner, const WfpCondition* range) {
    const bool mine = dynamic_ ? owner == ep::Owner::ThisSession : owner == ep::Owner::None;
    record_.add(id, shape, mine, range);
  }

  void provider(const Guid& key, std::optional<bool> persistent) {
    set(providers_, key, persistent);
    last_provider_.valid = false;
    told_shape_.reset();
  }
  void sublayer(const Guid& key, std::optional<bool> persistent) {
    set(sublayers_, key, persistent);
    last_sublayer_.valid = false;
    told_shape_.reset();
  }
  // Every filter of an apply names the same provider and sublayer: the last answer is kept.
  std::optional<bool> provider_persistent(const Guid& key) { return lookup(providers_, last_provider_, key); }
  std::optional<bool> sublayer_persistent(const Guid& key) { return lookup(sublayers_, last_sublayer_, key); }

  // From now on every outcome comes from the engine.
  void stop_telling() { streaming_ = false; }
  bool adds_began() const { return sorted_; }
  // The deletions that no add took back (yet), in id order once adds began.
  template <class Visit>
  void pending_deletes(Visit&& visit) const {
    for (std::size_t r = sorted_ ? next_run_ : 0; r < runs_.size(); ++r)
      for (std::uint64_t i = sorted_ && r == next_run_ ? next_offset_ : 0; i < runs_[r].count; ++i)
        visit(runs_[r].first + i);
  }
  // The deletions that no add took back, in order or by shape.
  template <class Visit>
  void untaken_deletes(Visit&& visit) {
    pending_deletes([&](std::uint64_t id) {
      const FilterRecord::Entry* e = record_.find(id);
      if (!e || !(e->flags & FilterRecord::LIVE)) visit(id);
    });
  }

  // A deletion whose success is known: the filter is there. False: ask the engine.
  bool tell_delete(std::uint64_t id) {
    FilterRecord::Entry* e = record_.find(id);
    if (!e || !(e->flags & FilterRecord::LIVE)) return false;
    mark_deleted(id, e);
    return true;
  }
  // A deletion the engine made.
  void deleted(std::uint64_t id) { mark_deleted(id, record_.find(id)); }

  // The shape of `filter` when it is that of the last add told: that add passed every check,
  // which this one then passes but for its range. An apply adds rules of thousands of ranges.
  std::optional<std::uint32_t> checked_shape(const WfpFilter& filter) const {
    if (!told_shape_ || !record_.has_shape(*told_shape_, filter)) return std::nullopt;
    return told_shape_;
  }

  // The id of an add of `filter` that passed the engine's checks, when it can be told, and
  // whether it takes a deleted filter back. `known_shape`: the filter's, when known.
  struct Told {
    std::uint64_t id = 0;
    bool taken_back = false;
  };
  std::optional<Told> tell_add(const WfpFilter& filter, std::optional<std::uint32_t> known_shape) {
    if (unknown_) return std::nullopt;
    const std::uint32_t shape = known_shape ? *known_shape : record_.shape_of(filter);
    told_shape_ = shape;
    const int slot = record_.range_slot(shape);
    const WfpCondition* range = slot < 0 ? nullptr : &filter.conditions[static_cast<std::size_t>(slot)];
    if (!by_shape_) {
      if (auto candidate = take_back_candidate()) {
        FilterRecord::Entry* e = record_.find(*candidate);
        if (!e) return unknown();  // deleted without being seen: only the engine knows
        if (record_.taken_back_by(*e, shape, range)) {
          advance();
          e->flags |= FilterRecord::LIVE;
          return Told{*candidate, true};
        }
        // As the engine does once the adds leave the order of the deletions: the deletions
        // left are looked through by shape.
        if (!index_pending_by_shape()) return unknown();
      }
    }
    if (by_shape_) {
      if (auto back = take_back_by_shape(shape, range)) return Told{*back, true};
    }
    const std::uint64_t id = next_id_++;
    record_.add(id, shape, true, range);
    return Told{id, false};
  }
  // An add the engine made, with the id it gave.
  void added(std::uint64_t id, const WfpFilter& filter) {
    if (!by_shape_ && !unknown_) {
      if (auto candidate = take_back_candidate(); candidate && *candidate == id) {
        advance();
        if (FilterRecord::Entry* e = record_.find(id)) e->flags |= FilterRecord::LIVE;
        return;
      }
    }
    // The engine went its own way: from here on it tells every id.
    unknown_ = true;
    if (FilterRecord::Entry* e = record_.find(id)) {
      e->flags |= FilterRecord::LIVE;
      return;
    }
    next_id_ = std::max(next_id_, id + 1);
    record_.add(id, record_.shape_of(filter), true, range_of(filter));
  }

 private:
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };
  static const WfpCondition* range_of(const WfpFilter& filter) {
    const int slot = range_slot_of(filter);
    return slot < 0 ? nullptr : &filter.conditions[static_cast<std::size_t>(slot)];
  }
  static void set(std::map<Guid, bool>& objects, const Guid& key, std::optional<bool> persistent) {
    if (persistent) objects[key] = *persistent;
    else objects.erase(key);
  }
  struct Looked {
    Guid key;
    std::optional<bool> persistent;
    bool valid = false;
  };
  static std::optional<bool> lookup(const std::map<Guid, bool>& objects, Looked& last, const Guid& key) {
    if (last.valid && last.key == key) return last.persistent;
    auto it = objects.find(key);
    last = Looked{key, it == objects.end() ? std::nullopt : std::optional<bool>(it->second), true};
    return last.persistent;
  }
  std::optional<Told> unknown() {
    unknown_ = true;
    return std::nullopt;
  }
  // The deletions no add took back in order, by shape, each shape's in id order, as the engine
  // indexes them; false when one of them was never seen.
  bool index_pending_by_shape() {
    auto& queues = by_shape_.emplace();
    bool known = true;
    pending_deletes([&](std::uint64_t id) {
      const FilterRecord::Entry* e = record_.find(id);
      if (!e) known = false;
      else if (e->flags & FilterRecord::MINE) queues[e->shape].ids.push_back(id);
    });
    return known;
  }
  // As the engine takes a filter back by shape: those of the shape whose ranges order before
  // this one are gone for good, an equal one comes back.
  std::optional<std::uint64_t> take_back_by_shape(std::uint32_t shape, const WfpCondition* range) {
    if (closed_) return std::nullopt;
    auto queue = by_shape_->find(shape);
    if (queue == by_shape_->end()) return std::nullopt;
    ShapeQueue& q = queue->second;
    while (q.next < q.ids.size()) {
      FilterRecord::Entry* e = record_.find(q.ids[q.next]);
      const std::strong_ordering order = FilterRecord::range_order(*e, range);
      if (order == std::strong_ordering::less) {
        ++q.next;
        continue;
      }
      if (order != std::strong_ordering::equal) return std::nullopt;
      ++q.next;
      e->flags |= FilterRecord::LIVE;
      return e->id;
    }
    return std::nullopt;
  }
  std::optional<std::uint64_t> take_back_candidate() {
    if (closed_) return std::nullopt;
    if (!sorted_) {
      std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
      sorted_ = true;
    }
    if (next_run_ >= runs_.size()) {
      closed_ = true;
      return std::nullopt;
    }
    return runs_[next_run_].first + next_offset_;
  }
  // The deletion of `id`, whose entry is `e` (null: never seen).
  void mark_deleted(std::uint64_t id, FilterRecord::Entry* e) {
    if (e) e->flags &= static_cast<std::uint8_t>(~FilterRecord::LIVE);
    if (!runs_.empty() && runs_.back().first + runs_.back().count == id) ++runs_.back().count;
    else runs_.push_back(Run{id, 1});
    closed_ |= sorted_;  // deleting after adding began: nothing more is taken back
  }
  void advance() {
    if (++next_offset_ == runs_[next_run_].count) {
      ++next_run_;
      next_offset_ = 0;
    }
  }

  bool open_ = false;
  bool dynamic_ = false;
  bool streaming_ = false;
  std::uint64_t serial_ = 0;
  std::uint64_t next_id_ = 0;
  std::uint64_t generation_ = 0;
  std::map<Guid, bool> providers_;
  std::map<Guid, bool> sublayers_;
  Looked last_provider_, last_sublayer_;
  FilterRecord record_;
  std::vector<Run> runs_;
  bool sorted_ = false;
  bool closed_ = false;
  std::size_t next_run_ = 0;
  std::uint64_t next_offset_ = 0;
  struct ShapeQueue {
    std::vector<std::uint64_t> ids;
    std::size_t next = 0;
  };
  std::optional<std::map<std::uint32_t, ShapeQueue>> by_shape_;
  bool unknown_ = false;  // the engine tells every id from now on
  std::optional<std::uint32_t> told_shape_;  // of the last add told
};

bool texts_fit(std::initializer_list<std::string_view> texts) {
  return std::ranges::all_of(texts, [](std::string_view t) { return t.size() <= ep::MAX_TEXT_BYTES; });
}

}  // namespace

// ---- One connection to the service ----

class WfpEngineClient::Link {
 public:
  // Connects and greets the service: 0, 5 (no rights), 0x6D9 (no service), or the failure.
  static std::uint32_t connect(const std::filesystem::path& socket, std::shared_ptr<std::atomic<std::uint64_t>> trips,
                               std::shared_ptr<Link>& out) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path) return wfp_code::ept_not_registered;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return wfp_code::ept_not_registered;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd);
      // The socket's permissions keep out whoever may not filter.
      return error == EACCES || error == EPERM ? wfp_code::access_denied : wfp_code::ept_not_registered;
    }
    auto link = std::shared_ptr<Link>(new Link(fd, std::move(trips)));
    auto greeted = link->call(ep::request::Hello{});
    if (!greeted) return greeted.error();
    const auto* status = std::get_if<ep::reply::Status>(&*greeted);
    if (!status) return wfp_code::rpc_protocol_error;
    if (status->status != wfp_code::ok) return status->status;
    out = std::move(link);
    return wfp_code::ok;
  }

  ~Link() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends what is queued and `request` (with `fd` beside it), and waits for its reply, which
  // must answer it.
  std::expected<ep::ServiceMessage, std::uint32_t> call(const ep::Request& request, int fd = -1) {
    std::unique_lock call(call_mutex_);
    // The reply to a request sent ahead comes first: it is kept for whoever takes it.
    if (ahead_owed_) {
      ahead_ = next_reply();
      ahead_owed_ = false;
    }
    flush_runs();
    const ep::RequestType type = ep::type_of(request);
    if (fd >= 0) {
      if (!send_queued()) return std::unexpected(wfp_code::rpc_server_unavailable);
      ep::encode(request, out_);
      if (!send_with_fd(fd)) return std::unexpected(wfp_code::rpc_server_unavailable);
    } else {
      ep::encode(request, out_);
      if (!send_queued()) return std::unexpected(wfp_code::rpc_server_unavailable);
    }
    ++*trips_;
    return answer(next_reply(), type);
  }

  // Sends `request` now and takes its reply later with `take_ahead`, so that the service works
  // on it meanwhile; one such request at a time.
  void send_ahead(const ep::Request& request) {
    std::lock_guard call(call_mutex_);
    flush_runs();
    ep::encode(request, out_);
    ahead_owed_ = send_queued();
    ++*trips_;
  }
  std::expected<ep::ServiceMessage, std::uint32_t> take_ahead(ep::RequestType type) {
    std::lock_guard call(call_mutex_);
    auto reply = ahead_ ? std::move(*ahead_) : ahead_owed_ ? next_reply() : std::unexpected(wfp_code::rpc_server_unavailable);
    ahead_.reset();
    ahead_owed_ = false;
    return answer(std::move(reply), type);
  }
  // Forgets the reply to the request sent ahead.
  void drop_ahead() {
    std::lock_guard call(call_mutex_);
    if (ahead_owed_) (void)next_reply();
    ahead_.reset();
    ahead_owed_ = false;
  }

  // Queues a request that is not answered. The streaming calls come from the one thread that
  // uses the session at a time: they take no lock.
  void stream(const ep::Request& request) {
    flush_runs();
    ep::encode(request, out_);
  }
  // Queues the deletion of `id`, joined to the run of deletions before it when it follows.
  void stream_delete(std::uint64_t id) {
    if (deletions_.count != 0 && deletions_.first_id + deletions_.count == id && deletions_.count < UINT32_MAX) {
      ++deletions_.count;
      return;
    }
    flush_runs();
    deletions_ = ep::request::FilterDeleteStreamed{id, 1};
  }
  // Queues an add of the last filter sent with `range`, told `id`, joined to the adds before it
  // when its id follows theirs.
  void stream_range(std::uint64_t id, const WfpCondition& range) {
    auto& r = ranges_.ranges;
    if (r.empty() || ranges_.first_id + r.size() != id || r.size() == RANGES_PER_MESSAGE ||
        r.front().index() != range.index()) {
      flush_runs();
      ranges_.first_id = id;
    }
    r.push_back(range);
  }

  bool broken() {
    std::lock_guard lock(reply_mutex_);
    return broken_;
  }

  // Events for `id` go to `callback` from now on.
  void route(std::uint64_t id, WfpNetEventCallback callback, void* context) {
    std::lock_guard lock(dispatch_mutex_);
    routes_[id] = Route{callback, context};
  }
  // Returns once no callback for `id` runs, and none will.
  void unroute(std::uint64_t id) {
    std::lock_guard lock(dispatch_mutex_);
    routes_.erase(id);
  }
  std::uint64_t next_subscription() { return ++subscriptions_; }

 private:
  struct Route {
    WfpNetEventCallback callback = nullptr;
    void* context = nullptr;
  };

  Link(int fd, std::shared_ptr<std::atomic<std::uint64_t>> trips) : fd_(fd), trips_(std::move(trips)) {
    reader_ = std::thread([this] { read_loop(); });
  }

  std::expected<ep::ServiceMessage, std::uint32_t> next_reply() {
    std::unique_lock lock(reply_mutex_);
    reply_ready_.wait(lock, [&] { return !replies_.empty() || broken_; });
    if (replies_.empty()) return std::unexpected(wfp_code::rpc_server_unavailable);
    ep::ServiceMessage reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  // The reply, when it answers a request of `type`.
  std::expected<ep::ServiceMessage, std::uint32_t> answer(std::expected<ep::ServiceMessage, std::uint32_t> reply,
                                                         ep::RequestType type) {
    if (reply && !answers(*reply, type)) {
      ::shutdown(fd_, SHUT_RDWR);  // out of step with the service: nothing more is trusted
      return std::unexpected(wfp_code::rpc_protocol_error);
    }
    return reply;
  }
  static bool answers(const ep::ServiceMessage& reply, ep::RequestType type) {
    using T = ep::RequestType;
    if (auto* s = std::get_if<ep::reply::Status>(&reply)) return s->to == type;
    if (auto* h = std::get_if<ep::reply::Handle>(&reply)) return h->to == type;
    if (std::holds_alternative<ep::reply::TransactionBegun>(reply)) return type == T::TransactionBegin;
    if (std::holds_alternative<ep::reply::Committed>(reply)) return type == T::TransactionCommit;
    if (std::holds_alternative<ep::reply::AppId>(reply)) return type == T::AppIdOfFile;
    if (std::holds_alternative<ep::reply::FilterAdded>(reply)) return type == T::FilterAdd;
    if (std::holds_alternative<ep::reply::FilterEntries>(reply)) return type == T::FilterEnumRead;
    if (std::holds_alternative<ep::reply::EngineState>(reply)) return type == T::EngineState;
    return false;
  }

  void flush_runs() {
    if (deletions_.count != 0) {
      ep::encode(deletions_, out_);
      deletions_.count = 0;
    }
    if (!ranges_.ranges.empty()) {
      ep::encode(ranges_, out_);
      ranges_.ranges.clear();
    }
    if (out_.size() >= STREAM_FLUSH_BYTES) send_queued();
  }
  bool send_queued() {
    std::string_view bytes = out_;
    bool ok = true;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    out_.clear();
    return ok;
  }
  // Sends `out_` (one request) with the descriptor riding on its first byte.
  bool send_with_fd(int fd) {
    const ssize_t n = send_with_descriptor(fd_, out_, fd);
    if (n < 0) {
      out_.clear();
      return false;
    }
    out_.erase(0, static_cast<std::size_t>(n));
    return send_queued();
  }

  void read_loop() {
    ep::ReadBuffer buffer;
    std::size_t pos = 0;
    bool going = true;
    while (going) {
      const std::size_t had = buffer.size();
      buffer.resize(had + (std::size_t{256} << 10));
      const ssize_t n = ::recv(fd_, buffer.data() + had, buffer.size() - had, 0);
      buffer.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      while (true) {
        auto size = ep::complete_frame(std::span(buffer).subspan(pos), ep::MAX_SERVICE_FRAME_BYTES);
        if (!size || !*size) {
          going = size.has_value();
          break;
        }
        auto message = ep::decode_service_message(std::span(buffer).subspan(pos + 4, **size - 4));
        pos += **size;
        if (!message) {
          going = false;
          break;
        }
        if (auto* event = std::get_if<ep::NetEvent>(&*message)) {
          name_sender_from_proc(event->event);
          std::lock_guard lock(dispatch_mutex_);
          if (auto route = routes_.find(event->subscription); route != routes_.end())
            route->second.callback(route->second.context, &event->event);
          continue;
        }
        std::lock_guard lock(reply_mutex_);
        replies_.push_back(std::move(*message));
        reply_ready_.notify_all();
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
    }
    std::lock_guard lock(reply_mutex_);
    broken_ = true;
    reply_ready_.notify_all();
  }

  const int fd_;
  std::shared_ptr<std::atomic<std::uint64_t>> trips_;
  std::mutex call_mutex_;  // one request at a time
  std::string out_;        // streamed requests not yet sent, in order
  bool ahead_owed_ = false;  // a request sent ahead awaits its reply
  std::optional<std::expected<ep::ServiceMessage, std::uint32_t>> ahead_;  // that reply, taken early
  // The runs being streamed, sent before anything else (at most one holds something).
  ep::request::FilterDeleteStreamed deletions_{0, 0};
  ep::request::FilterAddStreamedRanges ranges_;
  std::mutex reply_mutex_;
  std::condition_variable reply_ready_;
  std::deque<ep::ServiceMessage> replies_;
  bool broken_ = false;
  std::mutex dispatch_mutex_;  // held while an event's callback runs
  std::map<std::uint64_t, Route> routes_;
  std::uint64_t subscriptions_ = 0;  // the service numbers a connection's subscriptions 1, 2, ...
  std::thread reader_;
};

// ---- A session ----

struct WfpEngineClient::Session {
  std::shared_ptr<Link> link;
  bool dynamic = false;
  TxnMirror txn;
  std::uint64_t unlisted_removed = 0;  // by the last commit
  std::optional<WfpFilter> last_sent;  // what a streamed range refers to at the service
  struct Enumeration {
    WfpFilterEnumTemplate tmpl;
    ep::EnumEntries read;  // the last piece the service sent
    std::size_t next = 0;  // in `read` (or `ids`), the first not yet handed out
    bool read_all = false;
    std::optional<std::uint64_t> txn_serial;  // made in this transaction: its filters go to the record
    // Read from the record. While the record stays as it was when the enumeration was made,
    // the enumeration walks it (`next` is a place in it, `matching` the template's shapes);
    // before anything changes the record, the ids left are taken (`settle_walks`).
    bool local = false;
    bool walking = false;
    std::vector<char> matching;
    std::vector<std::uint64_t> ids;
    // Whether a walk hands out the entry.
    bool lists(const FilterRecord::Entry& entry) const {
      return (entry.flags & FilterRecord::LIVE) && matching[entry.shape];
    }
  };
  std::map<std::uint64_t, Enumeration> enums;
  std::optional<std::uint64_t> reading_ahead;  // the enumeration whose next piece was asked for
  std::uint64_t local_enums = 0;
  std::size_t walks = 0;  // local enumerations walking the record
  // A transaction's deletions, and the adds that take deleted filters back, are held back while
  // only adds come between them: a deletion and the add that takes its filter back leave the
  // engine as it was, so neither is sent. New filters go at once: with no deletion of the
  // transaction before them, the engine takes nothing back for them and gives the ids the
  // client told. An apply then sends its changes alone, the deletions that no add took back
  // last, with the commit or once something else comes.
  bool holding = false;
  bool adds_sent = false;  // in this transaction
  // App ids the service took in an add of this session. A filter naming another, unless the
  // service made it for this client, waits for the service's answer, so that an id the service
  // refuses is refused at its add.
  std::set<std::vector<std::uint8_t>> app_ids_taken;
  bool app_ids_known(const WfpFilter& filter) const {
    return std::ranges::all_of(filter.conditions, [&](const WfpCondition& c) {
      const auto* app = std::get_if<WfpAppIdEquals>(&c);
      return !app || app_ids_taken.contains(app->app_id);
    });
  }

  // Called before anything that may change the record: the enumerations walking it take the
  // ids they have left.
  void settle_walks() {
    if (walks == 0) return;
    const auto entries = txn.record().entries();
    for (auto& [handle, e] : enums) {
      if (!e.walking) continue;
      for (std::size_t i = e.next; i < entries.size(); ++i)
        if (e.lists(entries[i])) e.ids.push_back(entries[i].id);
      e.walking = false;
      e.next = 0;
    }
    walks = 0;
  }

  // Sends what is held back: the deletions that no add took back. With none, the engine holds
  // what the transaction made so far already, and holding goes on.
  void release() {
    if (!holding) return;
    txn.untaken_deletes([&](std::uint64_t id) {
      link->stream_delete(id);
      holding = false;
    });
    // Deletions after adds: the engine takes nothing back any more, where the record would go
    // on as if every deletion had come first. From here on the engine answers.
    if (!holding && adds_sent) txn.stop_telling();
  }
};

WfpEngineClient::WfpEngineClient(std::filesystem::path socket)
    : socket_(std::move(socket)), round_trips_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  static std::atomic<std::uint64_t> clients{0};
  id_ = ++clients;
}

WfpEngineClient::~WfpEngineClient() { follower_.reset(); }

std::uint64_t WfpEngineClient::round_trips() const { return *round_trips_; }

// A session is used by one thread at a time, which closes it last: the pointer stays good. A
// thread calls for the same session over and over (an apply makes a million calls): it keeps
// the one it found last, until a session of the client closes.
WfpEngineClient::Session* WfpEngineClient::find(WfpSessionHandle handle) {
  struct Found {
    std::uint64_t client = 0;
    std::uint64_t handle = 0;
    std::uint64_t closes = 0;
    Session* session = nullptr;
  };
  thread_local Found found;
  const std::uint64_t closes = closes_.load(std::memory_order_acquire);
  if (found.client == id_ && found.handle == handle.value && found.closes == closes) return found.session;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(handle.value);
  if (it == sessions_.end()) return nullptr;
  found = Found{id_, handle.value, closes, it->second.get()};
  return found.session;
}

namespace {

// The status of a reply that carries nothing else, or the failure of the call.
std::uint32_t status_of(const std::expected<ep::ServiceMessage, std::uint32_t>& reply) {
  if (!reply) return reply.error();
  if (auto* s = std::get_if<ep::reply::Status>(&*reply)) return s->status;
  return wfp_code::rpc_protocol_error;
}

}  // namespace

std::string WfpEngineClient::failure_text(std::uint32_t status) const {
  if (status == wfp_code::ept_not_registered) {
    struct stat st {};
    if (::lstat(socket_.c_str(), &st) != 0) return fmt::format("the engine service is not running (no socket at {})", socket_.string());
    return fmt::format("the engine service is not running (nothing answers at {})", socket_.string());
  }
  if (status == wfp_code::rpc_server_unavailable)
    return fmt::format("the engine service went away (its connection at {} closed)", socket_.string());
  if (status == wfp_code::not_enough_quota)
    return fmt::format("the engine service is at a limit of what it holds (0x{:08X}; its log says which)", status);
  return {};
}

std::uint32_t WfpEngineClient::engine_open(std::uint32_t authn_service, const WfpSession& session,
                                           WfpSessionHandle& out) {
  if (!texts_fit({session.display_name, session.description})) return wfp_code::invalid_parameter;
  std::shared_ptr<Link> link;
  if (std::uint32_t status = Link::connect(socket_, round_trips_, link)) return status;
  if (std::uint32_t status = status_of(link->call(ep::request::Open{authn_service, session}))) return status;
  auto s = std::make_shared<Session>();
  s->link = std::move(link);
  s->dynamic = session.dynamic;
  std::lock_guard lock(mutex_);
  const std::uint64_t handle = next_session_++;
  sessions_.emplace(handle, std::move(s));
  out = WfpSessionHandle{handle};
  return wfp_code::ok;
}

std::uint32_t WfpEngineClient::engine_close(WfpSessionHandle handle) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(handle.value);
    if (it == sessions_.end()) return wfp_code::invalid_handle;
    s = std::move(it->second);
    sessions_.erase(it);
    closes_.fetch_add(1, std::memory_order_release);
  }
  // A lost connection has closed the session already.
  const std::uint32_t status = s->link->broken() ? wfp_code::ok : status_of(s->link->call(ep::request::Close{}));
  return status == wfp_code::rpc_server_unavailable ? wfp_code::ok : status;
}

std::uint32_t WfpEngineClient::set_collect_net_events(WfpSessionHandle handle, std::uint32_t value) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  return status_of(s->link->call(ep::request::SetCollectNetEvents{value}));
}

namespace {

// A change of a provider or a sublayer: what the session's transaction holds follows what the
// engine did.
template <class Session, class Follow>
std::uint32_t change_object(Session* s, const ep::Request& request, Follow&& follow) {
  if (!s) return wfp_code::invalid_handle;
  s->release();
  const std::uint32_t status = status_of(s->link->call(request));
  if (status == wfp_code::ok) follow(s->txn);
  return status;
}

}  // namespace

std::uint32_t WfpEngineClient::provider_add(WfpSessionHandle handle, const WfpProvider& provider) {
  if (!texts_fit({provider.display_name, provider.description})) return wfp_code::invalid_parameter;
  return change_object(find(handle), ep::request::ProviderAdd{provider},
                       [&](TxnMirror& txn) { txn.provider(provider.key, provider.persistent); });
}

std::uint32_t WfpEngineClient::provider_delete_by_key(WfpSessionHandle handle, const Guid& key) {
  return change_object(find(handle), ep::request::ProviderDelete{key},
                       [&](TxnMirror& txn) { txn.provider(key, std::nullopt); });
}

std::uint32_t WfpEngineClient::sublayer_add(WfpSessionHandle handle, const WfpSublayer& sublayer) {
  if (!texts_fit({sublayer.display_name, sublayer.description})) return wfp_code::invalid_parameter;
  return change_object(find(handle), ep::request::SublayerAdd{sublayer},
                       [&](TxnMirror& txn) { txn.sublayer(sublayer.key, sublayer.persistent); });
}

std::uint32_t WfpEngineClient::sublayer_delete_by_key(WfpSessionHandle handle, const Guid& key) {
  return change_object(find(handle), ep::request::SublayerDelete{key},
                       [&](TxnMirror& txn) { txn.sublayer(key, std::nullopt); });
}

std::uint32_t WfpEngineClient::transaction_begin(WfpSessionHandle handle) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  s->settle_walks();
  auto reply = s->link->call(ep::request::TransactionBegin{});
  if (!reply) return reply.error();
  auto* begun = std::get_if<ep::reply::TransactionBegun>(&*reply);
  if (!begun) return wfp_code::rpc_protocol_error;
  if (begun->status == wfp_code::ok) {
    s->txn.begin(std::move(begun->facts), s->dynamic);
    s->holding = s->txn.streaming();
    s->adds_sent = false;
  }
  return begun->status;
}

std::uint32_t WfpEngineClient::transaction_commit(WfpSessionHandle handle) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  s->settle_walks();
  s->release();
  auto reply = s->link->call(ep::request::TransactionCommit{});
  const auto* committed = reply ? std::get_if<ep::reply::Committed>(&*reply) : nullptr;
  const std::uint32_t status = !reply ? reply.error() : committed ? committed->status : wfp_code::rpc_protocol_error;
  if (status == wfp_code::ok) s->txn.committed(committed->generation);
  else s->txn.aborted();
  s->unlisted_removed = status == wfp_code::ok ? committed->unlisted_removed : 0;
  return status;
}

std::uint64_t WfpEngineClient::unlisted_filters_removed(WfpSessionHandle handle) {
  Session* s = find(handle);
  return s ? s->unlisted_removed : 0;
}

std::string WfpEngineClient::not_filtering(WfpSessionHandle handle) {
  Session* s = find(handle);
  if (!s) return {};
  auto reply = s->link->call(ep::request::EngineState{});
  const auto* state = reply ? std::get_if<ep::reply::EngineState>(&*reply) : nullptr;
  return state ? state->not_filtering : std::string();
}

std::uint32_t WfpEngineClient::transaction_abort(WfpSessionHandle handle) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  s->settle_walks();
  s->holding = false;  // what was held back was never sent: nothing to undo
  const std::uint32_t status = status_of(s->link->call(ep::request::TransactionAbort{}));
  s->txn.aborted();
  return status;
}

std::uint32_t WfpEngineClient::app_id_from_file_name(std::string_view path, std::vector<std::uint8_t>& app_id) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return wfp_code::file_not_found;
  std::error_code ec;
  const std::filesystem::path full =
      std::filesystem::absolute(std::filesystem::path(path), ec).lexically_normal();
  if (ec) return wfp_code::path_not_found;
  const std::uint32_t status = ask_app_id(full, app_id);
  if (status != wfp_code::ok) return status;
  std::lock_guard lock(app_ids_mutex_);
  if (!app_paths_.insert(full.native()).second) return status;
  if (!follower_)
    if (auto follower = PathFollower::open([this](const std::vector<std::string>& paths) { files_changed(paths); }))
      follower_ = std::move(*follower);
  if (follower_) (void)follower_->add(full.native());
  return status;
}

void WfpEngineClient::files_changed(const std::vector<std::string>& paths) {
  // A path with no file now has nothing to hand over: its next file will.
  std::vector<std::uint8_t> ignored;
  for (const std::string& path : paths) (void)ask_app_id(path, ignored);
}

std::uint32_t WfpEngineClient::ask_app_id(const std::filesystem::path& full, std::vector<std::uint8_t>& app_id) {
  std::error_code ec;
  const int fd = full.native().size() <= ep::MAX_PATH_BYTES ? ::open(full.c_str(), O_PATH | O_CLOEXEC) : -1;
  if (fd < 0)
    return std::filesystem::is_directory(full.parent_path(), ec) ? wfp_code::file_not_found : wfp_code::path_not_found;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::lock_guard lock(app_ids_mutex_);
  std::expected<ep::ServiceMessage, std::uint32_t> reply = std::unexpected(wfp_code::rpc_server_unavailable);
  // A connection lost since the last app id is made again, once.
  for (int attempt = 0; attempt < 2 && !reply && reply.error() == wfp_code::rpc_server_unavailable; ++attempt) {
    if (!app_ids_ || app_ids_->broken()) {
      app_ids_.reset();
      if (std::uint32_t status = Link::connect(socket_, round_trips_, app_ids_)) return status;
    }
    reply = app_ids_->call(ep::request::AppIdOfFile{full.native()}, fd);
  }
  if (!reply) return reply.error();
  auto* answer = std::get_if<ep::reply::AppId>(&*reply);
  if (!answer) return wfp_code::rpc_protocol_error;
  if (answer->status == wfp_code::ok) {
    app_id = std::move(answer->app_id);
    if (app_ids_made_.size() >= MOST_APP_IDS_MADE) app_ids_made_.clear();
    app_ids_made_.insert(app_id);
  }
  return answer->status;
}

bool WfpEngineClient::made_for_this_client(const WfpFilter& filter) {
  std::lock_guard lock(app_ids_mutex_);
  return std::ranges::all_of(filter.conditions, [&](const WfpCondition& c) {
    const auto* app = std::get_if<WfpAppIdEquals>(&c);
    return !app || app_ids_made_.contains(app->app_id);
  });
}

std::uint32_t WfpEngineClient::filter_add(WfpSessionHandle handle, const WfpFilter& filter, std::uint64_t& id) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  s->settle_walks();
  TxnMirror& txn = s->txn;
  const std::optional<std::uint32_t> checked = txn.streaming() ? txn.checked_shape(filter) : std::nullopt;
  if (!checked && !ep::fits_limits(filter)) return wfp_code::invalid_parameter;
  if (txn.streaming() && (s->app_ids_known(filter) || made_for_this_client(filter))) {
    // The engine would refuse it so, changing nothing.
    if (checked) {
      const int slot = txn.record().range_slot(*checked);
      if (slot >= 0 && bounds_swapped(filter.conditions[static_cast<std::size_t>(slot)])) return wfp_code::invalid_range;
    } else if (const std::uint32_t refused = check_filter_add(
                   filter, s->dynamic, [&](const Guid& k) { return txn.provider_persistent(k); },
                   [&](const Guid& k) { return txn.sublayer_persistent(k); })) {
      return refused;
    }
    if (auto told = txn.tell_add(filter, checked)) {
      id = told->id;
      if (s->holding && told->taken_back) return wfp_code::ok;  // it undoes a held deletion
      s->adds_sent = true;
      const int slot = range_slot_of(filter);
      if (slot >= 0 && s->last_sent && ep::same_shape(*s->last_sent, filter)) {
        s->link->stream_range(told->id, filter.conditions[static_cast<std::size_t>(slot)]);
      } else {
        s->link->stream(ep::request::FilterAddStreamed{told->id, filter});
        s->last_sent = filter;
      }
      return wfp_code::ok;
    }
  }
  s->release();
  s->adds_sent = true;
  auto reply = s->link->call(ep::request::FilterAdd{filter});
  s->last_sent = filter;
  if (!reply) return reply.error();
  auto* added = std::get_if<ep::reply::FilterAdded>(&*reply);
  if (!added) return wfp_code::rpc_protocol_error;
  if (added->status == wfp_code::ok) {
    id = added->id;
    if (txn.open()) txn.added(added->id, filter);
    for (const WfpCondition& c : filter.conditions)
      if (const auto* app = std::get_if<WfpAppIdEquals>(&c)) s->app_ids_taken.insert(app->app_id);
  }
  return added->status;
}

std::uint32_t WfpEngineClient::filter_delete_by_id(WfpSessionHandle handle, std::uint64_t id) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  s->settle_walks();
  if (s->holding && s->txn.adds_began()) {
    // Deleting after adds took held deletions back: the engine, which saw neither, would take
    // back what the adds before stopped it from taking. What is held goes first, and from here
    // on the engine answers.
    s->release();
    s->holding = false;
    s->txn.stop_telling();
  }
  if (s->txn.streaming() && s->txn.tell_delete(id)) {
    if (!s->holding) s->link->stream_delete(id);
    return wfp_code::ok;
  }
  s->release();
  const std::uint32_t status = status_of(s->link->call(ep::request::FilterDelete{id}));
  if (status == wfp_code::ok && s->txn.open()) s->txn.deleted(id);
  s->holding = false;  // a deletion the engine saw: an add that takes it back must go too
  return status;
}

namespace {

// Enumerations read from a session's record have handles of their own, apart from the engine's.
constexpr std::uint64_t LOCAL_ENUM = std::uint64_t{1} << 63;

// An enumeration made in the transaction: its filters go to the record, and once all are read
// the record covers its template.
template <class Session, class Enumeration>
void remember(Session& s, Enumeration& e) {
  FilterRecord& record = s.txn.record();
  if (e.read_all) {
    record.cover(e.tmpl);
    return;
  }
  const bool seen_before = record.overlaps(e.tmpl);  // by another template
  std::vector<std::uint32_t> shapes;
  shapes.reserve(e.read.shapes.size());
  for (const WfpFilter& shape : e.read.shapes) shapes.push_back(record.shape_of(shape));
  for (const auto& entry : e.read.entries) {
    if (seen_before && record.find(entry.id)) continue;
    const bool ranged = range_slot_of(e.read.shapes[entry.shape]) >= 0;
    s.txn.know(entry.id, shapes[entry.shape], entry.owner, ranged ? &entry.range : nullptr);
  }
}

}  // namespace

std::uint32_t WfpEngineClient::filter_create_enum_handle(WfpSessionHandle handle, const WfpFilterEnumTemplate& tmpl,
                                                         WfpEnumHandle& out) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  s->release();
  if (s->txn.record_serves(tmpl)) {
    out = WfpEnumHandle{LOCAL_ENUM | ++s->local_enums};
    auto& e = s->enums[out.value];
    e = Session::Enumeration{};
    e.tmpl = tmpl;
    e.local = true;
    e.walking = true;
    e.matching = s->txn.record().shapes_matching(tmpl);
    ++s->walks;
    return wfp_code::ok;
  }
  auto reply = s->link->call(ep::request::FilterEnumCreate{tmpl});
  if (!reply) return reply.error();
  auto* made = std::get_if<ep::reply::Handle>(&*reply);
  if (!made) return wfp_code::rpc_protocol_error;
  if (made->status == wfp_code::ok) {
    auto& e = s->enums[made->handle];
    e = Session::Enumeration{};
    e.tmpl = tmpl;
    if (s->txn.open()) e.txn_serial = s->txn.serial();
    out = WfpEnumHandle{made->handle};
  }
  return made->status;
}

std::uint32_t WfpEngineClient::filter_enum(WfpSessionHandle handle, WfpEnumHandle enum_handle,
                                           std::uint32_t max_entries, std::vector<WfpFilterEntry>& page) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  auto it = s->enums.find(enum_handle.value);
  if (it == s->enums.end()) return wfp_code::invalid_enumerator;
  Session::Enumeration& e = it->second;
  std::size_t count = 0;
  auto next_slot = [&]() -> WfpFilterEntry& {
    if (page.size() <= count) page.emplace_back();
    return page[count++];
  };
  if (e.local) {
    FilterRecord& record = s->txn.record();
    auto hand_out = [&](const FilterRecord::Entry& entry) {
      WfpFilterEntry& out = next_slot();
      out.id = entry.id;
      record.fill(entry, out.filter);
    };
    if (e.walking) {
      const auto entries = record.entries();
      for (; count < max_entries && e.next < entries.size(); ++e.next)
        if (e.lists(entries[e.next])) hand_out(entries[e.next]);
    } else {
      for (; count < max_entries && e.next < e.ids.size(); ++e.next)
        if (const FilterRecord::Entry* entry = record.find(e.ids[e.next])) hand_out(*entry);
    }
    page.resize(count);
    return wfp_code::ok;
  }
  // The service hands out the snapshot in large pieces; the caller's pages come from them, into
  // the storage the caller's page has already.
  while (count < max_entries) {
    if (e.next == e.read.size()) {
      if (e.read_all) break;
      const ep::request::FilterEnumRead read{enum_handle.value, ep::MAX_ENUM_READ};
      auto reply = s->reading_ahead == enum_handle.value ? s->link->take_ahead(ep::RequestType::FilterEnumRead)
                                                         : s->link->call(read);
      s->reading_ahead.reset();
      if (!reply) return reply.error();
      auto* piece = std::get_if<ep::reply::FilterEntries>(&*reply);
      if (!piece) return wfp_code::rpc_protocol_error;
      if (piece->status != wfp_code::ok) {
        if (count == 0) return piece->status;
        break;
      }
      e.read = std::move(piece->entries);
      e.next = 0;
      e.read_all = e.read.size() == 0;
      // The next piece is made while this one is handed out.
      if (!e.read_all) {
        s->link->send_ahead(read);
        s->reading_ahead = enum_handle.value;
      }
      if (e.txn_serial && s->txn.open() && *e.txn_serial == s->txn.serial()) {
        s->settle_walks();
        remember(*s, e);
      }
      continue;
    }
    WfpFilterEntry& out = next_slot();
    out.id = e.read.entries[e.next].id;
    e.read.filter_into(e.next, out.filter);
    ++e.next;
  }
  page.resize(count);
  return wfp_code::ok;
}

std::uint32_t WfpEngineClient::filter_destroy_enum_handle(WfpSessionHandle handle, WfpEnumHandle enum_handle) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  const bool local = (enum_handle.value & LOCAL_ENUM) != 0;
  auto it = s->enums.find(enum_handle.value);
  if (it != s->enums.end()) {
    if (it->second.walking) --s->walks;
    s->enums.erase(it);
  } else if (local) {
    return wfp_code::invalid_enumerator;
  }
  if (local) return wfp_code::ok;
  if (s->reading_ahead == enum_handle.value) {
    s->link->drop_ahead();
    s->reading_ahead.reset();
  }
  return status_of(s->link->call(ep::request::FilterEnumDestroy{enum_handle.value}));
}

std::uint32_t WfpEngineClient::net_event_subscribe(WfpSessionHandle handle, WfpNetEventCallback callback,
                                                   void* context, WfpSubscriptionHandle& out) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  if (!callback) return wfp_code::invalid_handle;
  // Events may come before the reply: they are routed under the number the service gives.
  const std::uint64_t id = s->link->next_subscription();
  s->link->route(id, callback, context);
  auto reply = s->link->call(ep::request::Subscribe{});
  const auto* made = reply ? std::get_if<ep::reply::Handle>(&*reply) : nullptr;
  if (!made || made->status != wfp_code::ok || made->handle != id) {
    s->link->unroute(id);
    if (!reply) return reply.error();
    return !made ? wfp_code::rpc_protocol_error : made->status != wfp_code::ok ? made->status : wfp_code::rpc_protocol_error;
  }
  out = WfpSubscriptionHandle{id};
  return wfp_code::ok;
}

std::uint32_t WfpEngineClient::net_event_unsubscribe(WfpSessionHandle handle, WfpSubscriptionHandle subscription) {
  Session* s = find(handle);
  if (!s) return wfp_code::invalid_handle;
  std::uint32_t status = status_of(s->link->call(ep::request::Unsubscribe{subscription.value}));
  // Over a lost connection no event comes any more.
  if (status == wfp_code::rpc_server_unavailable) status = wfp_code::ok;
  if (status == wfp_code::ok) s->link->unroute(subscription.value);
  return status;
}

}  // namespace hm
