#pragma once
// Synthetic connections for "--selftest-connections": a full table without a network.
#include <cstdint>
#include <vector>

#include "core/utc_time.hpp"
#include "monitor/connection.hpp"

namespace hm {

std::vector<Connection> build_selftest_rows(std::uint64_t count, UtcTime now);

}  // namespace hm
