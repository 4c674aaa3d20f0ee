#pragma once
// Drops by the program's own filters, reported by the engine's net-event subscription and
// turned into `BlockEvent`s for the GUI thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/ip_addr.hpp"
#include "core/utc_time.hpp"
#include "platform/wfp_engine.hpp"

namespace hm {

struct BlockEvent {
  std::string app_path;  // empty when the event carries no application id
  std::uint64_t filter_id = 0;
  UtcTime time;          // when the callback ran
  std::uint32_t pid = 0;  // 0 when the event carries no process id
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  IpAddr remote;
  IpAddr local;  // the refused packet's source address
  std::uint8_t protocol = 0;
  // Non-zero: not a drop, but how many drops the engine could not report (its buffers
  // overflowed); they count as blocked all the same.
  std::uint64_t drops_lost = 0;
};

// The ids of the filters of the last committed apply, shared between the WFP worker and the
// drop-event callback. A failure while the set is being changed poisons it: the worker then
// ends the program, the callback drops its events.
class OwnFilterIds {
 public:
  // Empty when poisoned; false for an empty set. No allocation: this is every drop's path.
  std::optional<bool> contains(std::uint64_t id) const;
  // Empty when poisoned; whether the set holds any id.
  std::optional<bool> holds_any() const;
  // Fatal when poisoned.
  void replace(std::span<const std::uint64_t> ids);
  // Adds the ids and gives those the set did not hold yet, sorted; fatal when poisoned.
  std::vector<std::uint64_t> add(std::span<const std::uint64_t> ids);
  void remove(std::span<const std::uint64_t> ids);
  void clear();
  std::size_t size() const;
  void mark_poisoned();

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> ids_;  // sorted, no two equal: some 8 bytes per filter
  bool poisoned_ = false;
};

// What the engine hands to `on_net_event`: its own sender of the GUI's queue and its own
// reference to the id set, since the callback runs on threads of the engine.
struct NetEventContext {
  Sender<BlockEvent> events;
  std::shared_ptr<OwnFilterIds> own_filter_ids;
};

// The net-event callback; `context` is a `NetEventContext`. Keeps only classify drops by a
// filter in the own set and sends them as `BlockEvent`s, and the engine's reports of drops it
// lost while filters of the program are installed (as a `BlockEvent` with `drops_lost`);
// everything else is dropped silently.
void on_net_event(void* context, const WfpNetEvent* event);

// The application id of a net event as text: none gives "", one byte is read as UTF-8,
// anything longer as UTF-16LE without its trailing NULs; invalid sequences become U+FFFD.
std::string app_path_from_app_id(std::span<const std::uint8_t> app_id);

}  // namespace hm
