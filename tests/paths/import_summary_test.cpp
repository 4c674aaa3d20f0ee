#include "config/import_summary.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

TEST(FormatChangeSummary, JoinsNonZeroCountsInFieldOrder) {
  EXPECT_EQ(format_change_summary({}), "no changes");
  EXPECT_EQ(format_change_summary({.countries_added = 1}), "+1 countries");
  EXPECT_EQ(format_change_summary({.countries_added = 1, .countries_removed = 1}), "+1 countries, -1 countries");
  EXPECT_EQ(format_change_summary({.countries_removed = 2, .asns_removed = 1, .allowed_removed = 3}),
            "-2 countries, -1 ASNs, -3 allowed");
  EXPECT_EQ(format_change_summary({.apps_added = 1}), "+1 apps");
  EXPECT_EQ(format_change_summary({1, 2, 3, 4, 5, 6, 7, 8}),
            "+1 countries, -2 countries, +3 ASNs, -4 ASNs, +5 apps, -6 apps, +7 allowed, -8 allowed");
  EXPECT_EQ(format_change_summary({.allowed_added = 18446744073709551615u}), "+18446744073709551615 allowed");
}

}  // namespace
}  // namespace hm
