#include "platform/linux/session_bus.hpp"

namespace hm {

BusPtr open_session_bus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return nullptr;
  return BusPtr(bus);
}

}  // namespace hm
