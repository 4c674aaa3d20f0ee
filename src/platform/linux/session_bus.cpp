/*
 * Opens the user's session bus and builds method calls, putting each new sd-bus object in an
 * owning handle; a negative sd-bus result gives an empty handle.
 */
#include "platform/linux/session_bus.hpp"

namespace hm {

BusPtr open_session_bus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  return BusPtr(bus);
}

BusMessagePtr new_method_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                              const char* member) {
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, destination, path, interface, member) < 0) return nullptr;
  return BusMessagePtr(call);
}

}  // namespace hm
