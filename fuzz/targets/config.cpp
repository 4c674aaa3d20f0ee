// config.json: parse_config and config_to_json.
#include <cmath>

#include "../state_file_round_trip.hpp"
#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hm;
  const std::string_view text = fuzz::as_text(data, size);
  // A window coordinate beyond the 32-bit range reads as an infinity (the nearest 32-bit value); a placement that is not finite is written as null, so it reads back as no
  // placement and the rest as it was.
  if (auto c = parse_config(text); c && c->window) {
    const WindowPlacement& w = *c->window;
    if (!std::isfinite(w.x) || !std::isfinite(w.y) || !std::isfinite(w.w) || !std::isfinite(w.h)) {
      const std::string written = config_to_json(*c);
      auto back = parse_config(written);
      c->window.reset();
      fuzz::check(back && *back == *c, "a placement that is not finite is not dropped alone", written);
      return 0;
    }
  }
  fuzz::check_round_trip(text, [](std::string_view t) { return parse_config(t); }, config_to_json);
  return 0;
}
