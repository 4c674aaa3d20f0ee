/*
 * Turns the command line into launch options. Plain switches set flags. The self-test option takes
 * its row count either from the next argument or after "=", and the count is capped at
 * SELFTEST_ROW_CAP.
 */
#include "app/launch_options.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace hm {

std::optional<std::uint64_t> parse_row_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests value*10+digit <= UINT64_MAX without overflowing: "18446744073709551615" passes, since
    // 1844674407370955161 is not above (UINT64_MAX-5)/10, but a final "6" fails against
    // (UINT64_MAX-6)/10 = 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

LaunchOptions parse_launch_options(std::span<const std::string_view> args) {
  constexpr std::string_view selftest_option = "--selftest-connections";
  LaunchOptions options;
  auto take_count = [&](std::string_view text) {
    // Text that lossy UTF-8 conversion would change gives no count, and neither does unparsable
    // text; both leave any count taken earlier in place.
    if (utf8_lossy(text) != text) return;
    if (auto count = parse_row_count(text)) options.selftest = std::min(*count, SELFTEST_ROW_CAP);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--minimized" || arg == "/minimized") {
      options.minimized = true;
    } else if (arg == "--hidden-test" || arg == "/hidden-test") {
      options.hidden_test = true;
      options.minimized = true;
    } else if (arg == "--remove-all-rules") {
      options.remove_all = true;
    } else if (arg == selftest_option) {
      // The next argument is the count, whatever it looks like.
      if (i + 1 < args.size()) take_count(args[++i]);
    } else if (arg.size() > selftest_option.size() + 1 && arg.starts_with(selftest_option) &&
               arg[selftest_option.size()] == '=') {
      // The size test needs at least one character after "=", so a bare "--selftest-connections="
      // is ignored.
      take_count(arg.substr(selftest_option.size() + 1));
    }
  }
  return options;
}

}  // namespace hm
