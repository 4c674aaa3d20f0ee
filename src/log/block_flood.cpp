#include "log/block_flood.hpp"

#include <utility>

namespace hm {

namespace {

// Drops reach the log from several threads of the engine, so a block of the second just ended
// may come a little after one of the next; a clock set back by more starts a new second.
constexpr std::int64_t LATE_SECONDS = 2;

// A second in which a target or an application passed its rate floods the next one too, when
// that follows at once; everything else is forgotten.
template <class Map>
void carry_floods(Map& counts, std::uint64_t rate, bool next_second) {
  std::erase_if(counts, [&](const auto& entry) { return !next_second || entry.second.events <= rate; });
  for (auto& entry : counts) entry.second = {0, 0, true, static_cast<std::size_t>(-1)};
}

}  // namespace

std::vector<LogEvent> BlockFlood::advance_to(std::int64_t second) {
  if (!started_) {
    started_ = true;
    second_ = second;
    return {};
  }
  if (second <= second_ && second >= second_ - LATE_SECONDS) return {};
  const bool next_second = second == second_ + 1;
  carry_floods(targets_, FLOOD_LINES_PER_TARGET, next_second);
  carry_floods(apps_, FLOOD_LINES_PER_APP, next_second);
  second_ = second;
  return std::exchange(summaries_, {});
}

std::vector<LogEvent> BlockFlood::take_summaries() {
  targets_.clear();
  apps_.clear();
  return std::exchange(summaries_, {});
}

bool BlockFlood::admit(const LogEvent& block) {
  const Connection& c = block.connection;
  auto app = apps_.find(c.exe_path);
  if (app == apps_.end()) app = apps_.emplace(c.exe_path, Counts{}).first;
  ++app->second.events;
  const bool app_has_room = !app->second.flooding && app->second.lines < FLOOD_LINES_PER_APP;
  const auto key = std::make_tuple(std::string_view(c.exe_path), c.remote_addr, block.extra);
  auto target = targets_.find(key);
  if (target == targets_.end()) {
    // An application past its rate keeps no count of each new address.
    if (!app_has_room) {
      hold(app->second, block);
      return false;
    }
    target = targets_.emplace(Target{c.exe_path, c.remote_addr, block.extra}, Counts{}).first;
  }
  Counts& counts = target->second;
  ++counts.events;
  if (app_has_room && !counts.flooding && counts.lines < FLOOD_LINES_PER_TARGET) {
    ++counts.lines;
    ++app->second.lines;
    return true;
  }
  hold(counts, block);
  return false;
}

void BlockFlood::hold(Counts& counts, const LogEvent& block) {
  if (counts.summary == NO_SUMMARY) {
    counts.summary = summaries_.size();
    summaries_.push_back(block);
    summaries_.back().count = 0;
  }
  LogEvent& summary = summaries_[counts.summary];
  summary.extra = block.extra;
  summary.connection = block.connection;
  summary.count += block.count;
}

}  // namespace hm
