#pragma once
// The application harness as a test fixture.
#include <gtest/gtest.h>

#include "app_harness.hpp"

namespace hm::test {

class AppFixture : public ::testing::Test, public AppHarness {};

}  // namespace hm::test
