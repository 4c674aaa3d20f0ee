/*
 * Keeps the sorted id set of the program's own filters and turns engine net events into
 * BlockEvents. The WFP worker changes the set around applies. on_net_event runs on engine threads
 * and queries the set under the same mutex before sending anything to the GUI queue. A throw while
 * the set is being replaced, added to or removed from marks it poisoned and calls fatal. After
 * that the queries answer none and the callback sends nothing.
 */
#include "wfp/drop_events.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

#include "core/fatal.hpp"
#include "core/sorted_runs.hpp"
#include "core/utf16.hpp"
#include "core/utf8.hpp"

namespace hm {

namespace {

// Copies, sorts and removes repeats, which gives the sorted, duplicate-free form that
// binary_search and the set algorithms rely on. For example, {5, 9, 3, 5} becomes {3, 5, 9}.
std::vector<std::uint64_t> sorted_ids(std::span<const std::uint64_t> ids) {
  std::vector<std::uint64_t> out(ids.begin(), ids.end());
  // The ids of an apply come in a few ascending runs: the kept ones in order, the new ones of a
  // rule change among them.
  sort_ascending_runs(out, std::less<>());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::optional<bool> OwnFilterIds::contains(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

std::optional<bool> OwnFilterIds::holds_any() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::nullopt;
  return !ids_.empty();
}

void OwnFilterIds::replace(std::span<const std::uint64_t> ids) {
  std::lock_guard lock(mutex_);
  if (poisoned_) fatal("own filter id set poisoned");
  try {
    // An apply of unchanged filters hands over the very ids the set holds.
    if (std::equal(ids.begin(), ids.end(), ids_.begin(), ids_.end())) return;
    ids_ = sorted_ids(ids);
  } catch (...) {
    poisoned_ = true;
    fatal("own filter id set poisoned");
  }
}

std::vector<std::uint64_t> OwnFilterIds::add(std::span<const std::uint64_t> ids) {
  std::lock_guard lock(mutex_);
  if (poisoned_) fatal("own filter id set poisoned");
  try {
    std::vector<std::uint64_t> fresh;
    if (std::equal(ids.begin(), ids.end(), ids_.begin(), ids_.end())) return fresh;
    const std::vector<std::uint64_t> added = sorted_ids(ids);
    // With ids_ {3, 5} and input {7, 5, 7}, added is {5, 7}, fresh is {7}, and the union makes
    // ids_ {3, 5, 7}.
    std::set_difference(added.begin(), added.end(), ids_.begin(), ids_.end(), std::back_inserter(fresh));
    if (fresh.empty()) return fresh;
    std::vector<std::uint64_t> both;
    both.reserve(ids_.size() + fresh.size());
    std::set_union(ids_.begin(), ids_.end(), fresh.begin(), fresh.end(), std::back_inserter(both));
    ids_ = std::move(both);
    return fresh;
  } catch (...) {
    poisoned_ = true;
    fatal("own filter id set poisoned");
  }
}

void OwnFilterIds::remove(std::span<const std::uint64_t> ids) {
  std::lock_guard lock(mutex_);
  try {
    const std::vector<std::uint64_t> gone = sorted_ids(ids);
    std::vector<std::uint64_t> kept;
    kept.reserve(ids_.size());
    // Ids that are not held are ignored; the result stays sorted.
    std::set_difference(ids_.begin(), ids_.end(), gone.begin(), gone.end(), std::back_inserter(kept));
    ids_ = std::move(kept);
  } catch (...) {
    poisoned_ = true;
    fatal("own filter id set poisoned");
  }
}

// Goes through replace, so clearing a poisoned set is fatal.
void OwnFilterIds::clear() { replace({}); }

std::size_t OwnFilterIds::size() const {
  std::lock_guard lock(mutex_);
  return ids_.size();
}

void OwnFilterIds::mark_poisoned() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

std::string app_path_from_app_id(std::span<const std::uint8_t> app_id) {
  if (app_id.empty()) return {};
  if (app_id.size() == 1) return utf8_lossy(std::string_view(reinterpret_cast<const char*>(app_id.data()), 1));
  std::u16string units;
  units.reserve(app_id.size() / 2);
  // Bytes pair up little-endian, so 0x41 0x00 gives u'A'. An odd final byte is left out.
  for (std::size_t i = 0; i + 1 < app_id.size(); i += 2)
    units.push_back(static_cast<char16_t>(app_id[i] | app_id[i + 1] << 8));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return utf16_to_utf8(units);
}

void on_net_event(void* context, const WfpNetEvent* event) {
  if (!context || !event) return;
  auto& ctx = *static_cast<NetEventContext*>(context);
  if (event->type == WFP_NET_EVENT_TYPE_DROPS_LOST) {
    // Lost drops name no filter: they are the program's while it has filters installed.
    std::optional<bool> installed = ctx.own_filter_ids->holds_any();
    // Nothing is sent for a zero count, an empty set or a poisoned set (none).
    if (event->drops_lost == 0 || !installed || !*installed) return;
    BlockEvent lost;
    lost.time = UtcTime::now();
    lost.drops_lost = event->drops_lost;
    ctx.events.send(std::move(lost));
    return;
  }
  if (event->type != WFP_NET_EVENT_TYPE_CLASSIFY_DROP || !event->classify_drop) return;
  std::optional<bool> own = ctx.own_filter_ids->contains(event->classify_drop->filter_id);
  // None (poisoned) and false (a filter that is not the program's) both drop the event.
  if (!own || !*own) return;

  const WfpNetEventHeader& header = event->header;
  BlockEvent block;
  block.app_path = app_path_from_app_id(header.app_id);
  block.filter_id = event->classify_drop->filter_id;
  block.time = UtcTime::now();
  block.pid = header.process_id;
  block.remote_port = header.remote_port;
  block.local_port = header.local_port;
  // Only V6 reads the v6 fields; any other version is read as IPv4.
  const bool v6 = header.ip_version == WfpIpVersion::V6;
  block.remote = v6 ? IpAddr::v6(header.remote_addr_v6) : IpAddr::v4(header.remote_addr_v4);
  block.local = v6 ? IpAddr::v6(header.local_addr_v6) : IpAddr::v4(header.local_addr_v4);
  block.protocol = header.ip_protocol;
  ctx.events.send(std::move(block));  // dropped when the GUI has gone
}

}  // namespace hm
