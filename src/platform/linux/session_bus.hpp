#pragma once
// Owning handles for sd-bus objects, and the user's session bus. An sd-bus connection is used
// by one thread only: each service opens its own on the thread that uses it.
#include <systemd/sd-bus.h>

#include <memory>

namespace hm {

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct BusMessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct BusSlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using BusMessagePtr = std::unique_ptr<sd_bus_message, BusMessageUnref>;
using BusSlotPtr = std::unique_ptr<sd_bus_slot, BusSlotUnref>;

// An sd_bus_error that frees itself.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
};

// A new connection to the session bus; empty when there is none.
BusPtr open_session_bus();

// A new method call on `bus`; empty when it could not be made.
BusMessagePtr new_method_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                              const char* member);

}  // namespace hm
