#include "config/import_summary.hpp"

#include <fmt/format.h>

#include <string_view>

namespace hm {

std::string format_change_summary(const BlocklistChangeCounts& counts) {
  const std::pair<std::uint64_t, std::string_view> pieces[] = {
      {counts.countries_added, "+{} countries"}, {counts.countries_removed, "-{} countries"},
      {counts.asns_added, "+{} ASNs"},           {counts.asns_removed, "-{} ASNs"},
      {counts.apps_added, "+{} apps"},           {counts.apps_removed, "-{} apps"},
      {counts.allowed_added, "+{} allowed"},     {counts.allowed_removed, "-{} allowed"},
  };
  std::string summary;
  for (const auto& [count, format] : pieces) {
    if (count == 0) continue;
    if (!summary.empty()) summary += ", ";
    summary += fmt::format(fmt::runtime(format), count);
  }
  return summary.empty() ? "no changes" : summary;
}

}  // namespace hm
