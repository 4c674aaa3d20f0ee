#pragma once
// The check of the five state-file targets: whatever the reader accepts, the writer writes as a
// text that reads back to the same record and is written again byte for byte; whatever it
// refuses, it refuses with a placed error.
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "fuzz_check.hpp"

namespace hm::fuzz {

template <class Parse, class Write>
void check_round_trip(std::string_view text, Parse parse, Write write) {
  auto first = parse(text);
  if (!first) {
    check(first.error().line >= 1, "an error without a position", first.error().text());
    return;
  }
  const std::string written = write(*first);
  auto second = parse(written);
  check(second.has_value(), "the written text does not read back",
        written + "\n" + (second ? std::string() : second.error().text()));
  check(*second == *first, "the written text reads back as another record", written);
  check(write(*second) == written, "the record read back is written differently", written);
}

}  // namespace hm::fuzz
