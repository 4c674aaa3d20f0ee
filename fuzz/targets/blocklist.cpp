// blocklist.json (and the export): parse_blocklist and blocklist_to_json.
#include "../state_file_round_trip.hpp"
#include "config/blocklist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hm;
  // Watch entries without `created` or `updated` take the time of reading: one fixed time.
  const UtcClock now = [] { return UtcTime{1'800'000'000, 123'000'000}; };
  fuzz::check_round_trip(fuzz::as_text(data, size), [&](std::string_view t) { return parse_blocklist(t, now); },
                         blocklist_to_json);
  return 0;
}
