#pragma once
// The command line: four options, compared whole and byte for byte; anything else is ignored.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hm {

// More self-test rows than this are taken as this many, so a large count never fails to
// allocate.
inline constexpr std::uint64_t SELFTEST_ROW_CAP = 1'000'000;

struct LaunchOptions {
  bool minimized = false;
  bool hidden_test = false;
  bool remove_all = false;
  std::optional<std::uint64_t> selftest;
};

// Decimal digits with at most one leading "+", up to the largest unsigned 64-bit value.
std::optional<std::uint64_t> parse_row_count(std::string_view text);

// `args` are the arguments after the program name. An argument that is not valid UTF-8 is
// ignored like any unknown one.
LaunchOptions parse_launch_options(std::span<const std::string_view> args);

}  // namespace hm
