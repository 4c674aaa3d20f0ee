/*
 * Turns the service's arguments into EngineServiceOptions in one pass, starting from the struct's
 * defaults. Each argument splits at its first '=' into a name and a value. It is checked against
 * the known names and against the rule that only --open-persistent-table goes without a value, and
 * then it fills one field. The first problem found returns its message and no options.
 */
#include "service/engine_options.hpp"

#include <charconv>
#include <set>

#include "service/service_bounds.hpp"

namespace hm {

std::expected<EngineServiceOptions, std::string> parse_engine_service_options(std::span<const std::string_view> args) {
  EngineServiceOptions options;
  std::set<std::string_view> seen;
  for (std::string_view arg : args) {
    const auto equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    // Only the first '=' splits, so "--group=a=b" gives the value "a=b"; with no '=' the whole
    // argument is the name.
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : arg.substr(equals + 1);
    const bool flag = name == "--open-persistent-table";
    const bool known = flag || name == "--socket" || name == "--state-dir" || name == "--cgroup" || name == "--group" ||
                       name == "--filters";
    if (!known) return std::unexpected("unknown option: " + std::string(arg));
    if (flag && equals != std::string_view::npos) return std::unexpected(std::string(name) + " takes no value");
    if (!flag && (equals == std::string_view::npos || value.empty()))
      return std::unexpected(std::string(name) + " needs a value");
    if (!seen.insert(name).second) return std::unexpected(std::string(name) + " given twice");
    if (flag) {
      options.open_persistent_table = true;
      continue;
    }
    if (name == "--group") {
      options.group = std::string(value);
      continue;
    }
    if (name == "--filters") {
      std::size_t n = 0;
      // from_chars takes no sign or leading spaces, and the end check refuses a tail, so "8x",
      // "-1" and "0" all fail here.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      const std::size_t most = ServiceBounds{}.service.filters;
      if (ec != std::errc() || end != value.data() + value.size() || n == 0 || n > most)
        return std::unexpected("--filters needs a number from 1 to " + std::to_string(most));
      options.filters = n;
      continue;
    }
    // Only --socket, --state-dir and --cgroup get this far, and the last branch below is --cgroup.
    const std::filesystem::path path{std::string(value)};
    if (!path.is_absolute()) return std::unexpected(std::string(name) + " needs an absolute path");
    if (name == "--socket") options.socket = path;
    else if (name == "--state-dir") options.state_dir = path;
    else options.cgroup = path;
  }
  return options;
}

}  // namespace hm
