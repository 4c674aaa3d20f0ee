/*
 * Checks the message a second start shows when another copy already runs on the same data folder.
 */
#include "app/second_start.hpp"

#include <gtest/gtest.h>

namespace hm {
namespace {

// Builds the folder from parts, so the expected text uses the platform's own separator.
TEST(SecondStart, SaysWhetherTheRunningProgramShowsItsWindowOrWhyItWasNotReached) {
  const std::filesystem::path folder = std::filesystem::path("data") / "harrowmark";
  const std::string shown_folder = folder.string();
  EXPECT_EQ(second_start_text(ClaimRefused{true, {}}, folder),
            "Harrowmark already runs on the data folder " + shown_folder + ": its window was brought forward.");
  // When the running copy cannot be reached, its reason goes in parentheses and this start ends.
  EXPECT_EQ(second_start_text(ClaimRefused{false, "it did not answer"}, folder),
            "Harrowmark already runs on the data folder " + shown_folder +
                " and could not be asked to show its window (it did not answer). Only one copy may run on a "
                "data folder: this one ends.");
}

}  // namespace
}  // namespace hm
