/*
 * Tests for parsing the engine service's command line into its options: the defaults when nothing
 * is given, each option in its `--name=value` form, and the exact error text for each kind of bad
 * argument. The parser is strict, so unknown, repeated, empty, valueless or out-of-range options
 * are errors and are never ignored.
 */
#include "service/engine_options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace hm {
namespace {

// Takes the arguments after the program name as views; the vector lives only for the call.
auto parse(std::vector<std::string_view> args) { return parse_engine_service_options(args); }

TEST(EngineServiceOptions, DefaultsAndEachOption) {
  // The cgroup and filters options are absent when not given, and the persistent-table flag is
  // off.
  auto defaults = parse({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->socket, "/run/harrowmark/engine.sock");
  EXPECT_EQ(defaults->state_dir, "/var/lib/harrowmark");
  EXPECT_FALSE(defaults->cgroup);
  EXPECT_EQ(defaults->group, "harrowmark");
  EXPECT_FALSE(defaults->open_persistent_table);
  EXPECT_FALSE(defaults->filters);

  // Path options keep the given text, `--open-persistent-table` is a bare flag, and `--filters` is
  // a decimal count.
  auto given = parse({"--socket=/tmp/t/engine.sock", "--state-dir=/tmp/t/state", "--cgroup=/sys/fs/cgroup/t",
                      "--group=wheel", "--open-persistent-table", "--filters=1000"});
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->socket, "/tmp/t/engine.sock");
  EXPECT_EQ(given->state_dir, "/tmp/t/state");
  EXPECT_EQ(given->cgroup, std::filesystem::path("/sys/fs/cgroup/t"));
  EXPECT_EQ(given->group, "wheel");
  EXPECT_TRUE(given->open_persistent_table);
  EXPECT_EQ(given->filters, 1000u);
}

// A root service does nothing it was not plainly asked for.
TEST(EngineServiceOptions, AnythingElseIsAnError) {
  // Each case must fail with exactly this message, and the first problem found in the list is the
  // one reported.
  const struct {
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {{"--sockets=/x"}, "unknown option: --sockets=/x"},
      {{"--minimized"}, "unknown option: --minimized"},
      {{"--socket"}, "--socket needs a value"},
      {{"--group="}, "--group needs a value"},
      {{"--state-dir=relative/state"}, "--state-dir needs an absolute path"},
      {{"--cgroup=/a", "--cgroup=/b"}, "--cgroup given twice"},
      {{"--open-persistent-table=yes"}, "--open-persistent-table takes no value"},
      {{"--filters=0"}, "--filters needs a number from 1 to 2097152"},
      {{"--filters=2097153"}, "--filters needs a number from 1 to 2097152"},
      {{"--filters=12k"}, "--filters needs a number from 1 to 2097152"},
  };
  // ASSERT stops at the first case that parses, so a later `.error()` is never read from a
  // success.
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace hm
