#pragma once
// The engine service's command line: "--socket=PATH", "--state-dir=DIR", "--cgroup=FOLDER",
// "--group=NAME", "--filters=N" and "--open-persistent-table", each at most once; anything else is
// an error.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/engine_protocol.hpp"

namespace hm {

struct EngineServiceOptions {
  std::filesystem::path socket{engine_protocol::DEFAULT_SOCKET};
  std::filesystem::path state_dir = "/var/lib/harrowmark";  // the engine's record
  // The cgroup-v2 folder whose processes per-application rules see (its descendants too); none:
  // the cgroup-v2 root.
  std::optional<std::filesystem::path> cgroup;
  std::string group = "harrowmark";  // whose members may filter, besides root
  // Other programs may change the persistent table (the service puts back what they change), as
  // on kernels that cannot keep a table after its owner.
  bool open_persistent_table = false;
  // Fewer filters than the service holds at most by default, the bounds that follow them with it.
  std::optional<std::size_t> filters;
};

std::expected<EngineServiceOptions, std::string> parse_engine_service_options(std::span<const std::string_view> args);

}  // namespace hm
