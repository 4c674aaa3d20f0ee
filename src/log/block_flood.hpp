#pragma once
// Keeps the connection log bounded under a flood of blocks: a program that hammers at a blocked
// address is refused thousands of times a second, and a line per drop filled the disk. Past a
// rate, the blocks of a second are held back and told in one summary record, the last of them
// with the count it stands for.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/ip_addr.hpp"
#include "log/log_event.hpp"

namespace hm {

// Blocks of one application, remote address and filter logged one by one within a second;
// past that, the rest of the second goes into one summary, and so does every following second
// in which the rate is passed again.
inline constexpr std::uint64_t FLOOD_LINES_PER_TARGET = 10;
// The same for all blocks of one application, so that a flood towards ever new addresses is
// bounded too: past it, a block of an address not yet logged in that second goes into one
// summary of the application.
inline constexpr std::uint64_t FLOOD_LINES_PER_APP = 100;

class BlockFlood {
 public:
  // Ends the second in progress when `second` is later and gives its summaries, in the order
  // they were begun; a flood goes on into the next second only when that follows at once.
  std::vector<LogEvent> advance_to(std::int64_t second);
  // Ends the second in progress whatever the time (at exit).
  std::vector<LogEvent> take_summaries();
  // For a block of the second in progress (an earlier one counts in it too): true when it is
  // logged as it is, false when a summary holds it.
  bool admit(const LogEvent& block);

 private:
  using Target = std::tuple<std::string, IpAddr, std::uint64_t>;  // application, remote, filter
  static constexpr std::size_t NO_SUMMARY = static_cast<std::size_t>(-1);
  struct Counts {
    std::uint64_t events = 0;  // in the second in progress
    std::uint64_t lines = 0;   // logged one by one in it
    bool flooding = false;     // passed its rate in the second before
    std::size_t summary = NO_SUMMARY;
  };
  void hold(Counts& counts, const LogEvent& block);

  std::int64_t second_ = 0;
  bool started_ = false;
  std::map<Target, Counts, std::less<>> targets_;
  std::map<std::string, Counts, std::less<>> apps_;
  std::vector<LogEvent> summaries_;
};

}  // namespace hm
