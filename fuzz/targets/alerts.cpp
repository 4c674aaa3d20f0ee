// alerts.json: parse_alerts_file and alerts_file_to_json.
#include "../state_file_round_trip.hpp"
#include "config/learned_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hm;
  // The lambda binds parse_alerts_file to a text-only call; accepted files must round-trip
  // exactly, refused ones must report a line.
  fuzz::check_round_trip(fuzz::as_text(data, size), [](std::string_view t) { return parse_alerts_file(t); }, alerts_file_to_json);
  return 0;
}
